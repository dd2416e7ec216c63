"""board-console and server-sim as processes of a test, on loopback ports."""

import contextlib
import os
import select
import subprocess
import sys
import time

from conftest import CLIENT_ROOT, accepts_connections, program

DEADLINE = 30.0


@contextlib.contextmanager
def server_sim_on(port):
    """server-sim on a given loopback port (to stop and start it again on the same one)."""
    process = subprocess.Popen([program("SERVER_SIM", "server-sim"), "--port", str(port)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + DEADLINE
        while not accepts_connections(port):
            assert process.poll() is None and time.monotonic() < deadline, \
                "server-sim did not start"
            time.sleep(0.02)
        yield process
    finally:
        process.terminate()
        process.wait(timeout=10)


@contextlib.contextmanager
def running_console(board_port, *extra):
    """board-console for the board at 127.0.0.1:`board_port`, on a free loopback port, with
    the `extra` arguments; yields its base URL, as the program prints it."""
    environment = dict(os.environ, PYTHONPATH=str(CLIENT_ROOT))
    process = subprocess.Popen(
        [sys.executable, "-m", "board_client.console", "--board", "127.0.0.1",
         "--port", str(board_port), "--listen", "127.0.0.1:0", *extra],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment, text=True)
    try:
        ready, _, _ = select.select([process.stdout], [], [], DEADLINE)
        line = process.stdout.readline() if ready else ""
        if not line.startswith("board-console: http://"):
            process.kill()
            raise AssertionError(f"board-console did not start: {line!r}"
                                 f"{process.communicate()[1]}")
        yield line.split()[1].rstrip("/")
    finally:
        process.terminate()
        process.wait(timeout=10)
