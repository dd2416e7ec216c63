"""A loopback relay between one client and server-sim that follows the frames both ways.

It records the command code of every request, can replace the answer to the n-th request of
a command, and right after a given answer can cut the connection, the way a network that
fails would, or stop answering and interrupt the main thread, the way Ctrl-C would.
"""

import signal
import socket
import struct
import threading
from collections import deque


def answer_frame(status, payload=b""):
    return b"QVEX\x00\x01R" + struct.pack(">HI", status, len(payload)) + payload


class Relay:
    """Listens on a free loopback port (`port`) and forwards one connection to `upstream`.

    `replace` maps (command code, n) to the answer frame sent instead of the service's answer
    to the n-th request (from 1) of that command; `rewrite(command, answered, frame)`, given,
    returns the frame to send for every answer (`answered` counts the answers of each command
    so far, this one included). Once the answer to the n-th request of
    `cut_after` (command code, n) has been forwarded, both sides are closed; once that of
    `interrupt_after` has, no more answers are forwarded and the main thread gets SIGINT.
    """

    def __init__(self, upstream, replace=None, cut_after=None, interrupt_after=None,
                 rewrite=None):
        self.commands = []
        self._replace = dict(replace or {})
        self._rewrite = rewrite
        self._cut_after = cut_after
        self._interrupt_after = interrupt_after
        self._pending = deque()
        self._answered = {}
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._upstream = upstream
        self._sockets = []
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def _accept(self):
        try:
            client, _ = self._listener.accept()
        except OSError:
            return
        server = socket.create_connection(("127.0.0.1", self._upstream))
        self._sockets = [client, server]
        for target in (self._requests, self._answers):
            thread = threading.Thread(target=target, args=(client, server), daemon=True)
            thread.start()
            self._threads.append(thread)

    @staticmethod
    def _exactly(reader, size):
        data = reader.read(size)
        if len(data) < size:
            raise EOFError
        return data

    def _requests(self, client, server):
        reader = client.makefile("rb")
        try:
            while True:
                header = self._exactly(reader, 15)
                command, length = struct.unpack(">H2xI", header[7:15])
                payload = self._exactly(reader, length)
                self.commands.append(command)
                self._pending.append(command)
                server.sendall(header + payload)
        except (EOFError, OSError):
            self._close()

    def _answers(self, client, server):
        reader = server.makefile("rb")
        try:
            while True:
                header = self._exactly(reader, 13)
                frame = header + self._exactly(reader, struct.unpack(">I", header[9:13])[0])
                command = self._pending.popleft()
                nth = self._answered[command] = self._answered.get(command, 0) + 1
                if self._rewrite is not None:
                    frame = self._rewrite(command, self._answered, frame)
                client.sendall(self._replace.get((command, nth), frame))
                if self._cut_after == (command, nth):
                    self._close()
                    return
                if self._interrupt_after == (command, nth):
                    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
                    return
        except (EOFError, OSError):
            self._close()

    def _close(self):
        for sock in self._sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self._close()
        self._listener.close()
        for thread in self._threads[1:]:
            thread.join(timeout=10)
        for sock in self._sockets:
            sock.close()
