"""Exceptions of the client. Every failure of a call is one of these.

    BoardError
    ├── RequestRefused           the service answered a non-zero status; connection usable
    │   ├── BusTimeout           (also BoardTimeout) a bus transfer answered TimeOut (0x0002)
    │   ├── SettingRefused       a setting of capture() or a campaign was refused
    │   └── CaptureRefused       a request of a campaign's capture was refused
    ├── MalformedResponse        the bytes received are no response; connection closed
    ├── BoardConnectionError     (ConnectionError) cannot connect, or the connection was lost
    │   └── ConnectionTimeout    (also BoardTimeout) no answer within the time limit
    ├── BoardTimeout             (TimeoutError) a time limit ran out
    └── CampaignError            a campaign cannot start or go on (files, settings)
        └── StimulusFailed       a stimulus transfer failed and the campaign was told to stop

A refusal carries the service's text unchanged (`text`) and, where the text alone does not
say which values are accepted, a `hint` that does (the same as boardctl's).
"""

from typing import Optional

from board_client.records import CLOCK_TABLE_TEXT, GAIN_MAX_PERCENT, SUPPLY_MAX_MV, SUPPLY_MIN_MV

_STATUS_TEXTS = {
    0x0001: "Device is busy",
    0x0002: "Operation timed out",
    0x8001: "Unsupported operation",
}
#: The status of a bus transfer that timed out on the board.
STATUS_TIMEOUT = 0x0002


def _printable(text: str) -> str:
    """The service's text as one printable line."""
    out = []
    for char in text:
        if char == "\n":
            out.append("\\n")
        elif char == "\t":
            out.append("\\t")
        elif ord(char) < 0x20 or ord(char) == 0x7F:
            out.append(f"\\x{ord(char):02x}")
        else:
            out.append(char)
    return "".join(out)


def describe_status(status: int, text: str = "") -> str:
    """"status 0x8000: <text>", or the status with its name when the service sent no text."""
    if text:
        return f"status 0x{status:04x}: {_printable(text)}"
    if status in _STATUS_TEXTS:
        return f"status 0x{status:04x} ({_STATUS_TEXTS[status]})"
    return f"status 0x{status:04x}"


def refusal_hint(command: str, status: int, text: str) -> str:
    """What a refusal of `command` (a command name, or "" when not known) means where the
    service's text alone does not say which values it accepts; "" when the text says it."""
    if status != 0x8000:
        return ""
    if text == "Invalid clock":
        if command in ("osc_set_sample_clock", "tgt_set_clock_value"):
            return f"the clock accepts {CLOCK_TABLE_TEXT} kHz"
        return (
            "the sample clock or the target clock holds no frequency of the table yet, as on "
            "a board nothing has set up: set both, e.g. osc_set_sample_clock(48000) and "
            f"tgt_set_clock_value(24000) (or sample_clock= and target_clock=); kHz: "
            f"{CLOCK_TABLE_TEXT}"
        )
    if text == "Invalid voltage register value":
        return (
            "the target supply holds a level outside its table: set it, e.g. "
            f"tgt_set_voltage_value(3300) (or target_voltage=); {SUPPLY_MIN_MV} to "
            f"{SUPPLY_MAX_MV} mV"
        )
    if text.startswith("Setting voltage to "):
        return f"the target supply accepts {SUPPLY_MIN_MV} to {SUPPLY_MAX_MV} mV"
    if text.startswith("Setting osc gain "):
        return f"the gain is a percentage, 0 to {GAIN_MAX_PERCENT}"
    return ""


class BoardError(Exception):
    """Base of every error the client raises."""


class BoardTimeout(BoardError, TimeoutError):
    """A time limit ran out: `capture` or a campaign waited in vain for a complete capture
    (the connection stays usable), a bus transfer timed out on the board (BusTimeout), or
    no answer came in time (ConnectionTimeout)."""


class RequestRefused(BoardError):
    """The service answered with a non-zero status. The connection stays usable.

    `status`: the answer's status (0x8000 carries a text, 0x0001 Busy, 0x0002 TimeOut,
    0x8001 Unsupport); `text`: the service's text, possibly empty; `command`: the command's
    name where known; `hint`: which values are accepted, where the text does not say
    (otherwise ""). The message is "[context: ]refused: <status>[ (<hint>)]".
    """

    def __init__(self, status: int, text: str, context: str = "", command: str = ""):
        self.status = status
        self.text = text
        self.command = command
        self.hint = refusal_hint(command, status, text)
        prefix = f"{context}: " if context else ""
        suffix = f" ({self.hint})" if self.hint else ""
        super().__init__(f"{prefix}refused: {describe_status(status, text)}{suffix}")


class BusTimeout(RequestRefused, BoardTimeout):
    """A bus transfer (UART, and I2C or SPI where the service passes it on) answered TimeOut
    (status 0x0002): the device did not answer within the transfer's time limit on the
    board. A RequestRefused (the connection stays usable) and a TimeoutError."""


def refused(status: int, text: str, command: str = "", context: str = "") -> RequestRefused:
    """The exception for an answer with a non-zero `status`: BusTimeout for 0x0002,
    RequestRefused otherwise."""
    if status == STATUS_TIMEOUT:
        return BusTimeout(status, text, context, command)
    return RequestRefused(status, text, context, command)


class SettingRefused(RequestRefused):
    """The board refused a setting of `capture()` or of a campaign; `setting` names it,
    `value` is the value asked for. A campaign's files are left as they were."""

    def __init__(self, setting: str, value: object, status: int, text: str, command: str = ""):
        self.setting = setting
        self.value = value
        super().__init__(status, text, f"setting {setting}={value!r}", command)


class CaptureRefused(RequestRefused):
    """The board refused a request of capture `index` of a campaign (`command` names it);
    the captures before it are recorded."""

    def __init__(self, index: int, command: str, status: int, text: str):
        self.index = index
        super().__init__(status, text, f"capture {index}: {command}", command)


class BoardConnectionError(BoardError, ConnectionError):
    """Connecting, sending or receiving failed, or the service closed the connection.
    The connection is closed."""


class ConnectionTimeout(BoardTimeout, BoardConnectionError):
    """No answer (or no connection, or no host-name lookup) within the time limit; the
    connection is closed."""


class MalformedResponse(BoardError):
    """The bytes received are not a valid response; the connection has been closed."""


class CampaignError(BoardError):
    """A campaign cannot start or go on: its files do not match the call or the mode they
    are opened with, the board cannot report its settings, or the settings differ from the
    recorded ones on resume (then nothing has been sent to the board)."""


class StimulusFailed(CampaignError):
    """The stimulus transfer of capture `index` was answered with `status` (0x0002 TimeOut,
    0x0001 Busy, 0x8000 for SPI) and the campaign was told to stop. That capture is recorded
    with its status; `resume=True` goes on with the next one."""

    def __init__(self, index: int, status: int, text: Optional[str] = ""):
        self.index = index
        self.status = status
        self.text = text or ""
        super().__init__(
            f"capture {index}: the stimulus transfer failed with "
            f"{describe_status(status, self.text)}"
        )
