"""Exceptions of the client. Every failure of a call is one of these."""

_STATUS_TEXTS = {
    0x0001: "Device is busy",
    0x0002: "Operation timed out",
    0x8001: "Unsupported operation",
}


def _printable(text):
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


class BoardError(Exception):
    """Base of every error the client raises."""


class RequestRefused(BoardError):
    """The service answered with a non-zero status. The connection stays usable.

    `status` is the response status (0x8000 carries a text, 0x0001 Busy, 0x0002 TimeOut,
    0x8001 Unsupport); `text` is the service's text, possibly empty.
    """

    def __init__(self, status, text):
        self.status = status
        self.text = text
        if text:
            message = f"refused: status 0x{status:04x}: {_printable(text)}"
        elif status in _STATUS_TEXTS:
            message = f"refused: status 0x{status:04x} ({_STATUS_TEXTS[status]})"
        else:
            message = f"refused: status 0x{status:04x}"
        super().__init__(message)


class BoardConnectionError(BoardError, ConnectionError):
    """Connecting, sending or receiving failed, timed out, or the service closed."""


class MalformedResponse(BoardError):
    """The bytes received are not a valid response; the connection has been closed."""
