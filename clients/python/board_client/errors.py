"""Exceptions of the client. Every failure of a call is one of these.

    BoardError
    ├── RequestRefused           the service answered a non-zero status; connection usable
    │   ├── SettingRefused       a campaign's setting was refused
    │   └── CaptureRefused       a request of a campaign's capture was refused
    ├── MalformedResponse        the bytes received are no response; connection closed
    ├── BoardConnectionError     (ConnectionError) cannot connect, or the connection was lost
    │   └── ConnectionTimeout    (also BoardTimeout) no answer within the time limit
    ├── BoardTimeout             (TimeoutError) a time limit ran out
    └── CampaignError            a campaign cannot start or go on (files, settings)
        └── StimulusFailed       a stimulus transfer failed and the campaign was told to stop
"""

from typing import Optional

_STATUS_TEXTS = {
    0x0001: "Device is busy",
    0x0002: "Operation timed out",
    0x8001: "Unsupported operation",
}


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


class BoardError(Exception):
    """Base of every error the client raises."""


class RequestRefused(BoardError):
    """The service answered with a non-zero status. The connection stays usable.

    `status` is the response status (0x8000 carries a text, 0x0001 Busy, 0x0002 TimeOut,
    0x8001 Unsupport); `text` is the service's text, possibly empty.
    """

    def __init__(self, status: int, text: str, context: str = ""):
        self.status = status
        self.text = text
        prefix = f"{context}: " if context else ""
        super().__init__(f"{prefix}refused: {describe_status(status, text)}")


class SettingRefused(RequestRefused):
    """The board refused a setting a campaign applies; `setting` names it, `value` is the
    value asked for. The campaign's files are left as they were."""

    def __init__(self, setting: str, value: object, status: int, text: str):
        self.setting = setting
        self.value = value
        super().__init__(status, text, f"setting {setting}={value!r}")


class CaptureRefused(RequestRefused):
    """The board refused a request of capture `index` of a campaign (`command` names it);
    the captures before it are recorded."""

    def __init__(self, index: int, command: str, status: int, text: str):
        self.index = index
        self.command = command
        super().__init__(status, text, f"capture {index}: {command}")


class BoardConnectionError(BoardError, ConnectionError):
    """Connecting, sending or receiving failed, or the service closed the connection.
    The connection is closed."""


class BoardTimeout(BoardError, TimeoutError):
    """A time limit ran out: `capture` or a campaign waited in vain for a complete capture
    (the connection stays usable), or see ConnectionTimeout."""


class ConnectionTimeout(BoardTimeout, BoardConnectionError):
    """No answer (or no connection, or no host-name lookup) within the time limit; the
    connection is closed."""


class MalformedResponse(BoardError):
    """The bytes received are not a valid response; the connection has been closed."""


class CampaignError(BoardError):
    """A campaign cannot start or go on: its files do not match the call, the board cannot
    report its settings, or the settings differ from the recorded ones on resume."""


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
