"""board-console [--board HOST] [--port 9761] [--listen 127.0.0.1:8080] [--allow-host NAME]
[--calibration FILE]; the board defaults to $BOARD_HOST and $BOARD_PORT."""

from __future__ import annotations

import argparse
import asyncio
import os
import sys
from typing import Optional, Sequence, Tuple

from board_client import DEFAULT_PORT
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
