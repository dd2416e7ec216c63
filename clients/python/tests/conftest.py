"""Fixtures: server-sim on a free loopback port, a Board connected to it, boardctl's path.

The programs come from the C++ build: SERVER_SIM and BOARDCTL name them, otherwise they are
looked for in build/bin of the source tree.
"""

import contextlib
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

CLIENT_ROOT = Path(__file__).resolve().parents[1]
SOURCE_ROOT = CLIENT_ROOT.parents[1]
sys.path.insert(0, str(CLIENT_ROOT))

from board_client import Board  # noqa: E402


def program(variable, name):
    path = Path(os.environ.get(variable) or SOURCE_ROOT / "build" / "bin" / name)
    if not path.is_file():
        pytest.fail(f"{name} not found at {path}: build it, or set {variable}", pytrace=False)
    return str(path)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def accepts_connections(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


@contextlib.contextmanager
def server_sim_process(*options):
    """Starts server-sim on a free loopback port with `options`; yields (port, its
    process)."""
    path = program("SERVER_SIM", "server-sim")
    for _ in range(3):
        port = free_port()
        process = subprocess.Popen(
            [path, "--port", str(port), *options],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        try:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and process.poll() is None:
                if accepts_connections(port):
                    yield port, process
                    return
                time.sleep(0.02)
        finally:
            process.terminate()
            process.wait(timeout=10)
    pytest.fail("server-sim did not start", pytrace=False)


@contextlib.contextmanager
def running_server_sim(*options):
    """Starts server-sim on a free loopback port with `options`; yields the port."""
    with server_sim_process(*options) as (port, _):
        yield port


@pytest.fixture(scope="session")
def server_sim():
    """The port of a server-sim shared by the whole session."""
    with running_server_sim() as port:
        yield port


@pytest.fixture
def fresh_server_sim():
    """The port of a server-sim of this test alone: a board nothing has programmed yet."""
    with running_server_sim() as port:
        yield port


@pytest.fixture
def board(server_sim):
    with Board("127.0.0.1", server_sim) as connected:
        yield connected


@pytest.fixture
def instant_captures(server_sim):
    """The shared server-sim with every capture complete at its trigger (simulation control
    register 0x43C1F040 = 0) for the length of a test. Only for tests whose relay alone
    decides which status answers report a capture complete: on a board whose captures take
    time, how many status requests a capture needs depends on how fast the board answers."""
    with Board("127.0.0.1", server_sim) as control:
        control.write_register(0x43C1F000, 0x40, 0)
        try:
            yield
        finally:
            control.write_register(0x43C1F000, 0x40, 1)


@pytest.fixture(scope="session")
def boardctl():
    return program("BOARDCTL", "boardctl")
