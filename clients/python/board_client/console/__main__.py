"""board-console [--board HOST] [--port 9761] [--listen 127.0.0.1:8080] [--allow-host NAME]
[--calibration FILE]; the board defaults to $BOARD_HOST and $BOARD_PORT."""

from __future__ import annotations

import argparse
import asyncio
import os
import sys
from typing import Any, Optional, Sequence, Tuple, Union

from board_client import DEFAULT_PORT, __version__
from board_client.console import calibration

# The console's web server is an optional extra of the client.
MISSING_AIOHTTP = ('board-console: the web console needs aiohttp: pip install '
                   '"board-client[console]", or on Debian apt install python3-aiohttp')


def listen_address(text: str) -> Tuple[str, int]:
    """"HOST:PORT" or "[IPv6]:PORT" as (host, port)."""
    host, separator, port = text.rpartition(":")
    if not separator or not host or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError(f"{text!r} is not HOST:PORT")
    return host.strip("[]"), int(port)


def port_number(text: str) -> int:
    if not text.isdigit() or not 1 <= int(text) <= 65535:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port number from 1 to 65535")
    return int(text)


def calibration_file(path: str) -> calibration.Calibration:
    try:
        with open(path, encoding="utf-8") as file:
            return calibration.parse(file.read(), path)
    except OSError as error:
        raise argparse.ArgumentTypeError(f"cannot read {path}: {error.strerror}") from None
    except calibration.CalibrationError as error:
        raise argparse.ArgumentTypeError(f"{path}: {error}") from None


# The manual page's sections beyond the options.
MANUAL_NAME = "web console of the FPGA test board"
MANUAL_DESCRIPTION = f"""\
board-console connects to the board's control service (TCP port {DEFAULT_PORT}) over one \
connection and serves a page to the browser: every setting of the board with a control for \
each, a live two-channel oscilloscope in volts with cursors and measurements, downloads of the \
captures, the serial buses and the panel's status lines. It prints the page's address on \
standard output.

The console has no authentication: whoever reaches the page drives the board. It listens on \
127.0.0.1 unless --listen says otherwise, and answers only to the loopback names and those \
given with --allow-host."""
MANUAL_SECTIONS = (
    ("ENVIRONMENT", [("BOARD_HOST", "the board's host name or address when --board is not given"),
                     ("BOARD_PORT", "the board's TCP port when --port is not given")]),
    ("EXIT STATUS", [("0", "stopped with Ctrl-C, or after --help or --man-page"),
                     ("1", "the page's address cannot be listened on"),
                     ("2", "usage error (unknown option, bad value, unusable calibration "
                           "table), or aiohttp is not installed")]),
)
MANUAL_EXAMPLES = """\
board-console --board 192.0.2.10
BOARD_HOST=127.0.0.1 board-console --calibration volts.csv --listen 127.0.0.1:0"""
MANUAL_SEE_ALSO = "boardctl(1), /usr/share/doc/board-console/console.md."


def roff(text: str) -> str:
    """`text` as roff reads it: backslashes and dashes escaped, no line starting with a
    control character."""
    escaped = text.replace("\\", "\\e").replace("-", "\\-")
    return "\n".join("\\&" + line if line.startswith((".", "'")) else line
                     for line in escaped.split("\n"))


def man_page(parse: argparse.ArgumentParser) -> str:
    """The program's manual page (roff) with the options of `parse`."""
    page = [f'.TH {roff(parse.prog.upper())} 1 "" "{roff(parse.prog)} {roff(__version__)}" '
            '"User Commands"',
            ".SH NAME", f"{roff(parse.prog)} \\- {roff(MANUAL_NAME)}",
            ".SH SYNOPSIS", f".B {roff(parse.prog)}", "[\\fIoptions\\fR]",
            ".SH DESCRIPTION",
            "\n.PP\n".join(roff(paragraph) for paragraph in MANUAL_DESCRIPTION.split("\n\n")),
            ".SH OPTIONS"]
    for action in parse._actions:
        names = ", ".join(f"\\fB{roff(name)}\\fR" for name in action.option_strings)
        if action.nargs != 0:
            names += f" \\fI{roff(str(action.metavar or action.dest.upper()))}\\fR"
        page += [".TP", names, roff(action.help or "")]
    for title, entries in MANUAL_SECTIONS:
        page.append(f'.SH "{title}"')
        for term, meaning in entries:
            page += [".TP", f"\\fB{roff(term)}\\fR", roff(meaning)]
    page += [".SH EXAMPLES", ".PP", ".nf", roff(MANUAL_EXAMPLES), ".fi",
             '.SH "SEE ALSO"', roff(MANUAL_SEE_ALSO)]
    return "\n".join(page) + "\n"


class ManPage(argparse.Action):
    """--man-page: prints the manual page and exits, before the options that running the
    console needs (--board) are checked."""

    def __init__(self, option_strings: Sequence[str], dest: str,
                 help: Optional[str] = None) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, help=help)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Union[str, Sequence[Any], None],
                 option_string: Optional[str] = None) -> None:
        print(man_page(parser), end="")
        parser.exit()


def parser() -> argparse.ArgumentParser:
    parse = argparse.ArgumentParser(
        prog="board-console",
        description="Web console of the board: settings, live oscilloscope in volts, serial "
                    "buses.",
        epilog="BOARD_HOST and BOARD_PORT name the board when --board and --port are not "
               "given.")
    host = os.environ.get("BOARD_HOST") or None
    parse.add_argument("--board", required=host is None, default=host,
                       help="host name or address of the board (default: $BOARD_HOST)")
    port = os.environ.get("BOARD_PORT", "")
    valid = port.isdigit() and 1 <= int(port) <= 65535
    parse.add_argument("--port", type=port_number, default=int(port) if valid else None,
                       help=f"the board's TCP port (default: $BOARD_PORT, else {DEFAULT_PORT})")
    parse.add_argument("--listen", type=listen_address, default=("127.0.0.1", 8080),
                       metavar="HOST:PORT",
                       help="where the console serves its page (default 127.0.0.1:8080; "
                            "port 0 picks a free one)")
    parse.add_argument("--allow-host", action="append", default=[], metavar="NAME",
                       help="a host name or address the page is opened with, beyond the "
                            "loopback names (default when listening elsewhere: the listen "
                            "address); may be given again")
    parse.add_argument("--calibration", type=calibration_file, metavar="FILE",
                       help="volts per count of each channel at each gain (CSV: channel, "
                            "gain, volts_per_count), so that the scope shows volts")
    parse.add_argument("--timeout", type=float, default=3.0,
                       help="seconds to wait for each answer of the board (default 3)")
    parse.add_argument("--man-page", action=ManPage, help="print the manual page (roff)")
    return parse


def run(argv: Optional[Sequence[str]] = None) -> int:
    parse = parser()
    args = parse.parse_args(argv)
    if args.port is None:
        port = os.environ.get("BOARD_PORT")
        if port:
            parse.error(f"BOARD_PORT: {port!r} is not a port number from 1 to 65535")
        args.port = DEFAULT_PORT
    try:
        from board_client.console.app import serve
    except ModuleNotFoundError as error:
        if error.name is None or error.name.partition(".")[0] != "aiohttp":
            raise
        print(MISSING_AIOHTTP, file=sys.stderr)
        return 2
    try:
        asyncio.run(serve(args.board, args.port, args.listen, args.timeout, args.allow_host,
                          args.calibration))
    except KeyboardInterrupt:
        pass
    except OSError as error:
        print(f"board-console: cannot listen on {args.listen[0]}:{args.listen[1]}: "
              f"{error.strerror or error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(run())
