#!/usr/bin/env python3
"""How UART transfers that wait for their time limit affect other clients' small commands.

Starts nothing itself: point it at a running server-sim. It switches the simulated UART to
"stays busy", holds N connections in uart_transceive with a time limit of --wait seconds, and
meanwhile runs the load tool with small read_register requests on other connections.
Usage: bench/uart_wait.py --port P --load-tool build/bin/load_tool --waiters N [--wait 3]
"""
import argparse
import socket
import struct
import subprocess
import threading
import time

SIM_CONTROL = 0x43C1F000


def call(sock, code, payload=b""):
    sock.sendall(b"QVEX" + struct.pack(">HBHHI", 1, ord("S"), code, 0, len(payload)) + payload)
    header = b""
    while len(header) < 13:
        header += sock.recv(13 - len(header))
    status, length = struct.unpack(">HI", header[7:13])
    body = b""
    while len(body) < length:
        body += sock.recv(length - len(body))
    return status, body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--load-tool", required=True)
    parser.add_argument("--waiters", type=int, default=1)
    parser.add_argument("--wait", type=float, default=3.0)
    args = parser.parse_args()

    control = socket.create_connection(("127.0.0.1", args.port))
    busy = 0x4 if args.waiters else 0
    call(control, 0x0005, struct.pack(">III", SIM_CONTROL, 0x00, busy))

    def wait_on_uart():
        with socket.create_connection(("127.0.0.1", args.port)) as sock:
            payload = struct.pack(">HBI", 1, 0, int(args.wait * 1000)) + b"A"
            call(sock, 0x0263, payload)

    waiters = [threading.Thread(target=wait_on_uart) for _ in range(args.waiters)]
    for waiter in waiters:
        waiter.start()
    time.sleep(0.2)
    load = subprocess.run(
        [args.load_tool, "--port", str(args.port), "--connections", "4", "--requests", "2000",
         "--seconds", str(args.wait - 0.5), "--command", "0x0004",
         "--payload", "43C100000000000C"],
        capture_output=True, text=True, check=False)
    print(f"UART transfers waiting: {args.waiters}")
    print(load.stdout.strip())
    if load.returncode != 0:
        print(load.stderr.strip())
    for waiter in waiters:
        waiter.join()
    call(control, 0x0005, struct.pack(">III", SIM_CONTROL, 0x00, 0))


if __name__ == "__main__":
    main()
