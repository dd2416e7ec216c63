#!/usr/bin/env python3
"""Python campaigns on a board whose captures take time, next to a hand-written pipelined
loop and to the bound the board's own times set, in one run.

Starts server-sim on a free loopback port with the target device attached (--target-key,
noise 0), once without and, with --board-timing, once more with the board's costs charged,
and measures on each, the variants of a figure interleaved, --repeat rounds:

- forced: captures of --samples samples (both channels), forced, counted per second:
  * the bound: 1 / (capture time + read-out time), where the capture time is samples /
    48 MS/s and the read-out time that of the same read-outs pipelined, 500 of them back to
    back at fresh offsets of one long capture (so that each is charged with --board-timing);
  * the hand-written loop: raw socket, --depth captures in flight, each [single, force,
    status x K, read ch0, read ch1], K fixed for the run at twice the most status requests
    any of 32 captures sent alone needed; the samples copied into one preallocated array.
    A capture whose last status is not complete is counted ("early"), not run again;
  * Board.campaign to .npy, with its re-run count;
- forced, --small-samples samples, channel 0 only: the same three;
- target: captures of --samples samples (both channels) triggered by the target's pin
  (source P, not forced), each after a 16-byte UART stimulus (8N1, 921600 baud) and its
  16-byte answer (the target encrypts with AES-128 at 24 MHz):
  * the bound: 1 / (16 bytes out + the target's 4000 clock cycles + 16 bytes back + the
    read-out time), the capture itself running within the target's computation;
  * the hand-written loop [single, uart_transceive, status x K, read ch0, read ch1];
  * Board.campaign with a UartStimulus, with its re-run count;
  * one uart_transceive alone, round trip (what the service's wait for the answer costs);
- the read-out rate of one read-out of --mib MiB of a complete capture, MB/s.

Usage:
    /usr/bin/python3 bench/campaign_pace.py --server-sim build/bin/server-sim [--count 3000]
        [--target-count 1500] [--repeat 3] [--board-timing | --only-board-timing]

Needs Debian's python3-numpy and python3-tqdm; --board-timing needs root (userfaultfd).
"""

import argparse
import os
import socket
import statistics
import struct
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "clients" / "python"))
sys.path.insert(0, str(ROOT / "bench"))

import numpy as np  # noqa: E402
from board_costs import start  # noqa: E402

from board_client import Board, UartConfig, UartStimulus  # noqa: E402

KEY = "2b7e151628aed2a6abf7158809cf4f3c"
SAMPLE_CLOCK = 48e6
UART = UartConfig(stop_bits=0, parity=0, bytesize=8, baudrate=7)
CHARACTER = 10 / 921600   # 8N1 at 921600 baud
TARGET_CYCLES, TARGET_CLOCK = 4000, 24e6
SINGLE, FORCE, STATUS, WAVE, UART_TRANSCEIVE = 0x0126, 0x0129, 0x0127, 0x0130, 0x0263


def request(command, payload=b""):
    return b"QVEX" + struct.pack(">HBHHI", 1, ord("S"), command, 0, len(payload)) + payload


def plaintext(index):
    return struct.pack(">QQ", index, ~index & 0xFFFFFFFFFFFFFFFF)


class Case:
    """One kind of capture: its settings, its requests, the answers' sizes."""

    def __init__(self, samples, channels, target):
        self.samples, self.channels, self.target = samples, channels, target
        self.reads = b"".join(request(WAVE, struct.pack(">BII", channel, 0, samples))
                              for channel in channels)
        self.read_bytes = sum(13 + 2 * samples for _ in channels)

    def settings(self):
        common = dict(length=self.samples, sample_clock=48000, target_clock=24000,
                      target_voltage=3300, gains=(40, 40), delay=0, channels=self.channels)
        if self.target:
            return {**common, "source": 3, "edge": 0, "force": False}
        return {**common, "source": 0, "force": True}

    def head(self, index, polls):
        """The requests of capture `index` before its read-outs, and their answers' size."""
        if self.target:
            stimulus = request(UART_TRANSCEIVE, struct.pack(">HBI", 16, 0, 100)
                               + plaintext(index))
            return request(SINGLE) + stimulus + request(STATUS) * polls, 13 + 29 + 17 * polls
        return request(SINGLE) + request(FORCE) + request(STATUS) * polls, 26 + 17 * polls

    def bound_seconds(self):
        """The board's time per capture, without the read-out."""
        capture = self.samples / SAMPLE_CLOCK
        if self.target:
            return 32 * CHARACTER + max(TARGET_CYCLES / TARGET_CLOCK, capture)
        return capture


def receive(sock, view, size):
    got = 0
    while got < size:
        got += sock.recv_into(view[got:], size - got)


def measure_polls(port, case, captures=32):
    """Twice the most status requests any of `captures` captures, sent alone with 4096 status
    requests behind them, needed before one reported the capture complete."""
    most = 0
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for index in range(captures):
            head, size = case.head(index, 4096)
            buffer = bytearray(size + case.read_bytes)
            view = memoryview(buffer)
            sock.sendall(head + case.reads)
            receive(sock, view, size + case.read_bytes)
            words = np.ndarray((4096,), ">u4", buffer, size - 17 * 4096 + 13, (17,))
            ready = np.flatnonzero(words & 1)
            if not len(ready):
                raise SystemExit("a capture did not complete within 4096 status requests")
            most = max(most, int(ready[0]) + 1)
    return 2 * most


def readout_time(port, case, reads=500):
    """Seconds per capture's read-outs, `reads` of them pipelined at fresh offsets."""
    samples = case.samples
    with Board("127.0.0.1", port, timeout=60) as board:
        board.osc_set_sample_length(reads * samples)
        board.osc_set_trigger_source(0)
        board.osc_set_single()
        board.wait_for_capture(30)
        requests = b"".join(request(WAVE, struct.pack(">BII", channel, index * samples,
                                                      samples))
                            for index in range(reads) for channel in case.channels)
    size = reads * case.read_bytes
    buffer = bytearray(size)
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        began = time.perf_counter()
        sock.sendall(requests)
        receive(sock, memoryview(buffer), size)
        return (time.perf_counter() - began) / reads


def hand_loop(port, case, count, polls, depth):
    """The hand-written pipelined loop: (captures/s, captures read out before complete)."""
    heads = [case.head(index, polls) for index in range(count)]
    size = heads[0][1] + case.read_bytes
    tail = case.reads
    waves = np.empty((count, len(case.channels), case.samples), "<i2")
    buffer = bytearray(size)
    view = memoryview(buffer)
    status_at = heads[0][1] - 1
    early = 0
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        began = time.perf_counter()
        sent = min(depth, count)
        sock.sendall(b"".join(heads[index][0] + tail for index in range(sent)))
        for index in range(count):
            receive(sock, view, size)
            if not buffer[status_at] & 1:
                early += 1
            at = heads[0][1] + 13
            for position in range(len(case.channels)):
                waves[index, position] = np.frombuffer(view[at:at + 2 * case.samples], "<i2")
                at += 2 * case.samples + 13
            if sent < count:
                sock.sendall(heads[sent][0] + tail)
                sent += 1
        return count / (time.perf_counter() - began), early


def campaign_rate(port, case, count, folder):
    stimulus = None
    if case.target:
        stimulus = UartStimulus(plaintext, rx_len=16, max_length=16, timeout_ms=100,
                                config=UART)
    with Board("127.0.0.1", port) as board:
        result = board.campaign(Path(folder) / "run", count, stimulus=stimulus,
                                progress=False, **case.settings())
    for name in ("run.npy", "run.io.npy", "run.json"):
        (Path(folder) / name).unlink(missing_ok=True)
    if result.stimulus_failures:
        raise SystemExit(f"{result.stimulus_failures} stimulus transfers failed")
    return result.captured / result.seconds, result.reruns


def prepare(port, case):
    """Brings the board to the case's settings, the target powered and clocked."""
    with Board("127.0.0.1", port) as board, tempfile.TemporaryDirectory() as folder:
        board.tgt_set_voltage_value(3300)
        board.tgt_set_voltage_enable(1)
        board.tgt_set_clock_value(24000)
        board.tgt_set_clock_enable(1)
        stimulus = None
        if case.target:
            stimulus = UartStimulus(plaintext, rx_len=16, max_length=16, timeout_ms=100,
                                    config=UART)
        board.campaign(Path(folder) / "settings", 1, stimulus=stimulus, progress=False,
                       **case.settings())
        board.uart_receive_fifo_clear()


def uart_round_trip(port, rounds=50):
    with Board("127.0.0.1", port) as board:
        times = []
        for index in range(rounds):
            began = time.perf_counter()
            board.uart_transceive(plaintext(index), 16, timeout_ms=100)
            times.append(time.perf_counter() - began)
        return statistics.median(times)


def readout_rate(port, mib):
    """MB/s of one read-out of `mib` MiB of channel 0 of a complete capture."""
    samples = mib * 1024 * 1024 // 2
    with Board("127.0.0.1", port, timeout=120) as board:
        board.osc_set_sample_length(samples)
        board.osc_set_trigger_source(0)
        board.osc_set_single()
        board.wait_for_capture(60)
        began = time.perf_counter()
        board.osc_get_channel_wave(0, 0, samples)
        return 2 * samples / (time.perf_counter() - began) / 1e6


def spread(values, scale=1.0, digits=0):
    middle = statistics.median(values) * scale
    return (f"{middle:.{digits}f} ({min(values) * scale:.{digits}f}.."
            f"{max(values) * scale:.{digits}f})")


def run_case(port, case, count, repeat, depth, folder):
    hand, campaign, reruns, early, bound, readouts = [], [], [], [], [], []
    for _ in range(repeat):
        readouts.append(readout_time(port, case))
        bound.append(1 / (case.bound_seconds() + readouts[-1]))
        prepare(port, case)
        polls = measure_polls(port, case)
        depth = max(2, min(depth, 65536 // len(case.head(0, polls)[0])))
        rate, late = hand_loop(port, case, count, polls, depth)
        hand.append(rate)
        early.append(late)
        rate, again = campaign_rate(port, case, count, folder)
        campaign.append(rate)
        reruns.append(again)
    hand_median, campaign_median = statistics.median(hand), statistics.median(campaign)
    bound_median = statistics.median(bound)
    print(f"    read-out time per capture {spread(readouts, 1e6)} us; bound "
          f"{spread(bound)}/s")
    print(f"    hand-written loop ({polls} status requests, {depth} deep) {spread(hand)}/s, "
          f"{hand_median / bound_median:.2f} of the bound; read out early: {early}")
    print(f"    campaign {spread(campaign)}/s, {campaign_median / bound_median:.2f} of the "
          f"bound, {campaign_median / hand_median:.2f} of the hand-written loop; "
          f"re-runs: {reruns}")
    ratios = [c / b for c, b in zip(campaign, bound)]
    print(f"    campaign / bound per round: {spread(ratios, digits=2)}; campaign / hand-written "
          f"loop per round: {spread([c / h for c, h in zip(campaign, hand)], digits=2)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server-sim", default=str(ROOT / "build" / "bin" / "server-sim"))
    parser.add_argument("--count", type=int, default=3000)
    parser.add_argument("--target-count", type=int, default=1500)
    parser.add_argument("--samples", type=int, default=4096)
    parser.add_argument("--small-samples", type=int, default=1024)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--depth", type=int, default=16)
    parser.add_argument("--mib", type=int, default=32)
    parser.add_argument("--board-timing", action="store_true",
                        help="also measure with the board's costs charged")
    parser.add_argument("--only-board-timing", action="store_true",
                        help="measure with the board's costs charged only")
    args = parser.parse_args()
    modes = [] if args.only_board_timing else [("without --board-timing", [])]
    if args.board_timing or args.only_board_timing:
        modes.append(("with --board-timing", ["--board-timing"]))
    cases = [
        (f"forced, {args.samples} samples, both channels",
         Case(args.samples, (0, 1), False), args.count),
        (f"forced, {args.small_samples} samples, channel 0",
         Case(args.small_samples, (0,), False), args.count),
        (f"target: source P, 16-byte UART stimulus, {args.samples} samples, both channels",
         Case(args.samples, (0, 1), True), args.target_count),
    ]
    for label, options in modes:
        print(f"{label}: load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
        with tempfile.TemporaryDirectory() as folder, \
                tempfile.TemporaryFile() as log:
            process, port = start(args.server_sim, ["--target-key", KEY, *options], log)
            try:
                for name, case, count in cases:
                    print(f"  {name}, {count} captures, median (min..max) of {args.repeat} "
                          f"rounds:")
                    run_case(port, case, count, args.repeat, args.depth, folder)
                print(f"  one uart_transceive of 16 bytes and its answer, round trip: "
                      f"{uart_round_trip(port) * 1e6:.0f} us (the line and the target: "
                      f"{(32 * CHARACTER + TARGET_CYCLES / TARGET_CLOCK) * 1e6:.0f} us)")
                rates = [readout_rate(port, args.mib) for _ in range(args.repeat)]
                print(f"  one read-out of {args.mib} MiB: {spread(rates)} MB/s")
            finally:
                process.terminate()
                process.wait(timeout=10)
        print(f"  load average at the end: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
