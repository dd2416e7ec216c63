"""board-console --board HOST [--port 9761] [--listen 127.0.0.1:8080]"""

from __future__ import annotations

import argparse
import asyncio
import sys
from typing import List, Optional, Tuple

from aiohttp import web

from board_client import DEFAULT_PORT
from board_client.console.app import create_app, is_loopback
from board_client.console.link import BoardLink


def listen_address(text: str) -> Tuple[str, int]:
    """"HOST:PORT" or "[IPv6]:PORT" as (host, port)."""
    host, separator, port = text.rpartition(":")
    if not separator or not host or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError(f"{text!r} is not HOST:PORT")
    return host.strip("[]"), int(port)


def parser() -> argparse.ArgumentParser:
    parse = argparse.ArgumentParser(
        prog="board-console",
        description="Web console of the board: settings, live oscilloscope, serial buses.")
    parse.add_argument("--board", required=True, help="host name or address of the board")
    parse.add_argument("--port", type=int, default=DEFAULT_PORT,
                       help=f"the board's TCP port (default {DEFAULT_PORT})")
    parse.add_argument("--listen", type=listen_address, default=("127.0.0.1", 8080),
                       metavar="HOST:PORT",
                       help="where the console serves its page (default 127.0.0.1:8080; "
                            "port 0 picks a free one)")
    parse.add_argument("--timeout", type=float, default=3.0,
                       help="seconds to wait for each answer of the board (default 3)")
    return parse


async def serve(board: str, port: int, listen: Tuple[str, int], timeout: float) -> None:
    link = BoardLink(board, port, timeout)
    runner = web.AppRunner(create_app(link, listen[0]), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, listen[0], listen[1])
    await site.start()
    try:
        bound = runner.addresses[0]
        shown = f"[{bound[0]}]" if ":" in bound[0] else bound[0]
        print(f"board-console: http://{shown}:{bound[1]}/ for the board at {link.address}",
              flush=True)
        if not is_loopback(listen[0]):
            print("board-console: listening beyond this machine; the console has no "
                  "authentication, anyone who reaches it drives the board", file=sys.stderr,
                  flush=True)
        await asyncio.Event().wait()
    finally:
        await runner.cleanup()


def run(argv: Optional[List[str]] = None) -> int:
    args = parser().parse_args(argv)
    try:
        asyncio.run(serve(args.board, args.port, args.listen, args.timeout))
    except KeyboardInterrupt:
        pass
    except OSError as error:
        print(f"board-console: cannot listen on {args.listen[0]}:{args.listen[1]}: "
              f"{error.strerror or error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(run())
