#!/usr/bin/env python3
"""Fleet campaigns (board_client.fleet) against 1, 2 and 3 server-sim instances, next to
one-board campaigns of the same boards in the same run.

Starts three server-sim instances on free loopback ports and a LocalCluster of three
worker processes on 127.0.0.1 (started once, outside the figures), then measures, the
variants interleaved in each of --repeat rounds:

- one-board campaigns (Board.campaign, format="zarr") of --count captures on each board
  alone, and of format="npy" on the first;
- fleet campaigns of --count captures on the first board, the first two and all three;

once without a stimulus (the client's and the simulation's processor time sets the pace)
and once with a 16-byte UART stimulus (--uart-count captures; each waits for the
simulated UART's 2 ms of busy time, so the boards set the pace). Each figure is the median
over the rounds. For each fleet it prints captures/s, the ratio to the sum of the
one-board Zarr campaign rates of its boards, and the scheduler's overhead per block: the
time a board waited between the end of one block and the start of the block queued
behind it, on its worker.

    python3 bench/fleet_bench.py --server-sim build/bin/server-sim [--count 20000]
        [--uart-count 3000] [--samples 4096] [--repeat 3] [--block N]

Needs Debian's python3-numpy, python3-tqdm, python3-zarr, python3-dask and
python3-distributed. The stores are written to a temporary folder (--folder) and removed
after each measurement.
"""

import argparse
import contextlib
import logging
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("BENCH_CLIENT") or str(ROOT / "clients" / "python"))

from distributed import Client, LocalCluster  # noqa: E402

from board_client import Board, Settings, UartStimulus  # noqa: E402
from board_client.fleet import FleetCampaign  # noqa: E402

SETTINGS = dict(sample_clock=48000, target_clock=24000, gains=(50, 50))


@contextlib.contextmanager
def server_sim(path):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    process = subprocess.Popen([path, "--port", str(port)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                if time.monotonic() > deadline or process.poll() is not None:
                    raise SystemExit("server-sim did not start")
                time.sleep(0.02)
        yield port
    finally:
        process.terminate()
        process.wait(timeout=10)


def stimulus(uart):
    if not uart:
        return None
    return UartStimulus(lambda i: struct.pack(">QQ", i, ~i & 0xFFFFFFFFFFFFFFFF),
                        rx_len=16, max_length=16, timeout_ms=1000)


def one_board(port, count, samples, uart, folder, format):
    path = Path(folder) / f"one-{port}"
    with Board("127.0.0.1", port) as board:
        began = time.perf_counter()
        result = board.campaign(path, count, length=samples, force=True, progress=False,
                                stimulus=stimulus(uart), format=format, **SETTINGS)
        seconds = time.perf_counter() - began
    for leftover in Path(folder).glob(f"one-{port}*"):
        shutil.rmtree(leftover) if leftover.is_dir() else leftover.unlink()
    assert result.completed == count
    return count / seconds


def fleet(ports, count, samples, uart, folder, client, block):
    path = Path(folder) / "fleet"
    campaign = FleetCampaign([f"127.0.0.1:{port}" for port in ports], path, count,
                             settings=Settings(length=samples, **SETTINGS), force=True,
                             stimulus=stimulus(uart), progress=False, client=client,
                             block=block)
    began = time.perf_counter()
    result = campaign.run()
    seconds = time.perf_counter() - began
    shutil.rmtree(path.with_suffix(".zarr"))
    assert result.completed == count and not any(board.failures for board in result.boards)
    busy = sum(board.seconds for board in result.boards)
    return {
        "rate": count / seconds,
        "overhead_ms": 1000 * result.idle / result.gaps if result.gaps else float("nan"),
        "overhead_share": result.idle / busy if busy else float("nan"),
        "blocks": result.blocks,
        "block_ms": 1000 * busy / result.blocks,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server-sim", default=str(ROOT / "build" / "bin" / "server-sim"))
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--uart-count", type=int, default=3000)
    parser.add_argument("--samples", type=int, default=4096)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--block", type=int, default=None)
    parser.add_argument("--folder", default=None)
    args = parser.parse_args()

    load = os.getloadavg()[0]
    with contextlib.ExitStack() as stack:
        ports = [stack.enter_context(server_sim(args.server_sim)) for _ in range(3)]
        cluster = stack.enter_context(LocalCluster(
            n_workers=3, threads_per_worker=1, processes=True, host="127.0.0.1",
            dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR))
        client = stack.enter_context(Client(cluster))
        folder = stack.enter_context(tempfile.TemporaryDirectory(dir=args.folder))
        figures = {}

        def measure(name, function, *arguments):
            figures.setdefault(name, []).append(function(*arguments))

        for round_ in range(args.repeat):
            for uart, count in ((False, args.count), (True, args.uart_count)):
                kind = "uart" if uart else "plain"
                order = [("npy", 0)] + [("zarr", index) for index in range(3)]
                for format, index in order[round_ % 2::] + order[:round_ % 2]:
                    measure(f"{kind} one {format} {index}", one_board, ports[index], count,
                            args.samples, uart, folder, format)
                for size in ((1, 2, 3) if round_ % 2 == 0 else (3, 2, 1)):
                    measure(f"{kind} fleet {size}", fleet, ports[:size], count,
                            args.samples, uart, folder, client, args.block)
            print(f"round {round_ + 1} of {args.repeat} done", file=sys.stderr)

    def median(name, key=None):
        values = figures[name] if key is None else [item[key] for item in figures[name]]
        return statistics.median(values)

    print(f"load average at the start: {load:.1f}; {os.cpu_count()} processors; "
          f"{args.samples} samples x 2 channels; median of {args.repeat}")
    print("| stimulus | variant | captures/s | ratio | wait per block | "
          "share of recording time | blocks (ms each) |")
    print("|---|---|---|---|---|---|---|")
    for kind, count in (("plain", args.count), ("uart", args.uart_count)):
        label = f"none, {count} captures" if kind == "plain" else f"UART, {count} captures"
        singles = [median(f"{kind} one zarr {index}") for index in range(3)]
        print(f"| {label} | one board, .npy | {median(f'{kind} one npy 0'):.0f} | | | | |")
        for index, rate in enumerate(singles):
            print(f"| {label} | one board ({index + 1}), Zarr | {rate:.0f} | | | | |")
        for size in (1, 2, 3):
            name = f"{kind} fleet {size}"
            reference = sum(singles[:size])
            print(f"| {label} | fleet of {size} | {median(name, 'rate'):.0f} | "
                  f"{median(name, 'rate') / reference:.2f} of {reference:.0f} | "
                  f"{median(name, 'overhead_ms'):.1f} ms | "
                  f"{100 * median(name, 'overhead_share'):.1f} % | "
                  f"{median(name, 'blocks'):.0f} ({median(name, 'block_ms'):.0f}) |")


if __name__ == "__main__":
    main()
