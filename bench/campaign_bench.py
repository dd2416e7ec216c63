#!/usr/bin/env python3
"""Python campaigns against server-sim, next to a hand-written pipelined loop.

Starts server-sim on a free loopback port and measures, in one run:

- captures/s of N captures of --samples samples (both channels), without and with a UART
  stimulus (16 bytes sent, 16 bytes of answer from the simulated loopback), for
  * the best hand-written loop over a raw socket: --depth captures in flight on one
    connection, each [single, (stimulus), force, status x K, read ch0, read ch1], K twice the
    most status requests any of 32 captures sent alone needed before one reported it
    complete (a capture takes its time: 85 us for 4096 samples at 48 MS/s), one fixed-size
    receive per capture, the read-outs copied into a preallocated array;
  * Board.campaign to an .npy file (the same requests, written to disk as they arrive;
    its own pipeline depth unless --campaign-depth is given);
  * with --boardctl, `boardctl capture --count` to an .npy file (the whole command);
  * the documented one-call-per-capture pattern capture(N, gains=(50, 50), force=True)
    (without stimulus only), and its ratio to the campaign;
  * with --reference DIR (the clients/python folder of another checkout, e.g. main's), the
    campaign of that client and of this one, each in a process of its own, interleaved, and
    their ratio;
- the growth of the resident size of a Python process running a campaign of
  --memory-count captures to .npy (peak resident size during the campaign less the resident
  size before it), and the time that campaign spent growing its files (rewriting the .npy
  headers) and trimming them, next to the campaign's own time;
- the peak growth of the resident size during one capture() of --big-samples samples per
  channel, next to the size of its result.

Each rate is the median of --repeat runs, the runs of the variants interleaved. Usage:

    python3 bench/campaign_bench.py [--server-sim build-bench/bin/server-sim]
        [--boardctl build-bench/bin/boardctl] [--reference /tmp/main/clients/python]
        [--count 3000]
        [--repeat 3] [--memory-count 100000] [--big-samples 67108864] [--uart-busy-us US]
        [--panel]

--memory-count 0 or --big-samples 0 leave those measurements out. --panel starts server-sim
with the panel renderings of scripts/run-sim.sh (a text and a PNG file rewritten after every
panel update), which every setter then pays for. Needs Debian's python3-numpy and
python3-tqdm.
"""

import argparse
import contextlib
import json
import os
import resource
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

import numpy as np  # noqa: E402

from board_client import Board, UartStimulus  # noqa: E402

SIM_CONTROL = 0x43C1F000
SIM_BUSY_TIME = 0x18
STIMULUS_BYTES = 16
SETTINGS = dict(sample_clock=48000, target_clock=24000, gains=(50, 50))


def request(command, payload=b""):
    return b"QVEX" + struct.pack(">HBHHI", 1, ord("S"), command, 0, len(payload)) + payload


def success(length):
    return b"QVEX\x00\x01R\x00\x00" + struct.pack(">I", length)


@contextlib.contextmanager
def server_sim(path, panel_folder=None):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    options = []
    if panel_folder:
        options = ["--panel-text", f"{panel_folder}/panel.txt",
                   "--panel-png", f"{panel_folder}/panel.png"]
    process = subprocess.Popen([path, "--port", str(port), *options],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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


def stimulus_bytes(index):
    return struct.pack(">QQ", index, ~index & 0xFFFFFFFFFFFFFFFF)


def capture_requests(index, samples, with_stimulus, polls):
    """The requests of one capture, and its answers: [(payload length, count)] in order."""
    stimulus = b""
    if with_stimulus:
        stimulus = request(0x0263, struct.pack(">HBI", STIMULUS_BYTES, 0, 1000)
                           + stimulus_bytes(index))
    reads = b"".join(request(0x0130, struct.pack(">BII", channel, 0, samples))
                     for channel in (0, 1))
    answers = [(0, 1)] + ([(STIMULUS_BYTES, 1)] if with_stimulus else []) + [
        (0, 1), (4, polls), (2 * samples, 1), (2 * samples, 1)]
    return (request(0x0126) + stimulus + request(0x0129) + request(0x0127) * polls + reads,
            answers)


def measure_polls(port, samples, with_stimulus, captures=32):
    """Twice the most status requests any of `captures` captures sent alone, with 4096
    status requests, needed before one reported it complete."""
    most = 0
    with socket.create_connection(("127.0.0.1", port)) as sock:
        for index in range(captures):
            requests, answers = capture_requests(index, samples, with_stimulus, 4096)
            size = sum((13 + length) * count for length, count in answers)
            buffer = bytearray(size)
            view = memoryview(buffer)
            sock.sendall(requests)
            got = 0
            while got < size:
                got += sock.recv_into(view[got:], size - got)
            at = sum((13 + length) * count for length, count in answers[:-3])
            words = np.ndarray((4096,), ">u4", buffer, at + 13, (17,))
            ready = np.flatnonzero(words & 1)
            if not len(ready):
                raise SystemExit("a capture did not complete within 4096 status requests")
            most = max(most, int(ready[0]) + 1)
    return 2 * most


def hand_loop(port, count, samples, depth, with_stimulus, polls):
    """The hand-written pipelined loop, `polls` status requests per capture; returns
    (captures/s, captures whose last status did not report them complete: read out early,
    their samples not those of a complete capture)."""
    def requests(index):
        return capture_requests(index, samples, with_stimulus, polls)[0]

    # Where the answers of one capture land: each answer's header, in order.
    headers, offset = [], 0
    for length, count_of in capture_requests(0, samples, with_stimulus, polls)[1]:
        for _ in range(count_of):
            headers.append((offset, success(length)))
            offset += 13 + length
    size = offset
    answer_at = 13 + 13
    status_at = headers[-3][0] + 13
    first_wave, second_wave = headers[-2][0] + 13, headers[-1][0] + 13
    checked = [header for index, header in enumerate(headers)
               if index < len(headers) - 2 - polls or index >= len(headers) - 3]
    waves = np.empty((count, 2, samples), dtype="<i2")
    answers = np.empty((count, STIMULUS_BYTES), dtype="u1")
    buffer = bytearray(size)
    view = memoryview(buffer)
    early = 0
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        began = time.perf_counter()
        sent = min(depth, count)
        sock.sendall(b"".join(requests(index) for index in range(sent)))
        for index in range(count):
            got = 0
            while got < size:
                got += sock.recv_into(view[got:], size - got, socket.MSG_WAITALL)
            for at, header in checked:
                if buffer[at:at + 13] != header:
                    raise SystemExit(f"hand loop: capture {index} refused")
            if not buffer[status_at + 3] & 1:
                early += 1
            if with_stimulus:
                answers[index] = np.frombuffer(view[answer_at:answer_at + STIMULUS_BYTES], "u1")
            waves[index, 0] = np.frombuffer(view[first_wave:first_wave + 2 * samples], "<i2")
            waves[index, 1] = np.frombuffer(view[second_wave:second_wave + 2 * samples], "<i2")
            if sent < count:
                sock.sendall(requests(sent))
                sent += 1
        return count / (time.perf_counter() - began), early


def campaign_rate(port, count, samples, depth, with_stimulus, folder):
    stimulus = None
    if with_stimulus:
        stimulus = UartStimulus(stimulus_bytes, rx_len=STIMULUS_BYTES, max_length=STIMULUS_BYTES)
    path = Path(folder) / "campaign"
    options = {} if depth is None else {"depth": depth}
    with Board("127.0.0.1", port) as board:
        result = board.campaign(path, count, force=True, stimulus=stimulus, progress=False,
                                **options, length=samples, **SETTINGS)
    for name in ("campaign.npy", "campaign.io.npy", "campaign.json"):
        (Path(folder) / name).unlink(missing_ok=True)
    return result.captured / result.seconds


def boardctl_rate(boardctl, port, count, samples, with_stimulus, folder):
    """boardctl capture --count to .npy; returns captures/s of the whole command."""
    command = [boardctl, "--port", str(port), "capture", "--count", str(count),
               "--length", str(samples), "--force", "--output", str(Path(folder) / "cli")]
    if with_stimulus:
        command += ["--stimulus", "uart", "--stimulus-hex", stimulus_bytes(0).hex(),
                    "--answer-len", str(STIMULUS_BYTES)]
    began = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env={**os.environ, "BOARD_HOST": "127.0.0.1"})
    elapsed = time.perf_counter() - began
    for name in ("cli.npy", "cli.io.npy", "cli.json"):
        (Path(folder) / name).unlink(missing_ok=True)
    return count / elapsed


def documented_rate(port, count, samples):
    with Board("127.0.0.1", port) as board:
        began = time.perf_counter()
        for _ in range(count):
            board.capture(samples, gains=(50, 50), force=True)
        return count / (time.perf_counter() - began)


def resident():
    """(resident size, peak resident size) of this process in bytes."""
    values = {}
    with open("/proc/self/status") as status:
        for line in status:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                values[name] = int(rest.split()[0]) * 1024
    return values["VmRSS"], values["VmHWM"]


def reset_peak():
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")


def timed(owner, name, spent):
    """Wraps owner.name to add the seconds of each call to spent[name]."""
    original = getattr(owner, name)
    spent[name] = 0.0

    def wrapper(*arguments, **options):
        began = time.perf_counter()
        try:
            return original(*arguments, **options)
        finally:
            spent[name] += time.perf_counter() - began

    setattr(owner, name, wrapper)


def child_campaign_memory(port, count, samples):
    from board_client.store import NpyRows

    spent = {}
    # Growing: the header rewritten after each batch of rows; trimming: the files cut to
    # the rows recorded when a run stops.
    timed(NpyRows, "count", spent)
    timed(NpyRows, "trim", spent)
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder, \
            Board("127.0.0.1", port) as board:
        path = Path(folder) / "memory"
        board.campaign(path, 1, force=True, progress=False, length=samples, **SETTINGS)
        for name in ("memory.npy", "memory.json"):
            (Path(folder) / name).unlink()
        before, _ = resident()
        reset_peak()
        spent.update(count=0.0, trim=0.0)
        result = board.campaign(path, count, force=True, progress=False,
                                length=samples, **SETTINGS)
        after, peak = resident()
        return {"before": before, "after": after, "peak": peak, "count": result.completed,
                "rate": result.captured / result.seconds, "seconds": result.seconds,
                "growing": spent["count"], "trimming": spent["trim"],
                "file": (Path(folder) / "memory.npy").stat().st_size}


def child_campaign_rate(port, count, samples, with_stimulus):
    """The campaign's rate and the client's processor time per capture (user and system)."""
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
        before = resource.getrusage(resource.RUSAGE_SELF)
        rate = campaign_rate(port, count, samples, None, with_stimulus, folder)
        after = resource.getrusage(resource.RUSAGE_SELF)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        return {"rate": rate, "cpu": cpu / count}


def child_capture_peak(port, samples):
    with Board("127.0.0.1", port, timeout=60) as board:
        board.osc_set_sample_length(samples)
        before, _ = resident()
        reset_peak()
        waves = board.capture(force=True, wait=60)
        _, peak = resident()
        return {"before": before, "peak": peak, "result": sum(w.nbytes for w in waves)}


def child(kind, port, *arguments, client=None):
    """Runs a measurement in a process of its own; `client` is the clients/python folder
    whose board_client it imports (this checkout's by default)."""
    environment = dict(os.environ)
    if client:
        environment["BENCH_CLIENT"] = str(client)
    output = subprocess.run(
        [sys.executable, __file__, "--child", kind, "--port", str(port),
         *[str(a) for a in arguments]],
        check=True, capture_output=True, text=True, env=environment,
    ).stdout
    return json.loads(output)


def mib(size):
    return size / (1024 * 1024)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server-sim", default=str(ROOT / "build-bench" / "bin" / "server-sim"))
    parser.add_argument("--boardctl", help="boardctl binary: also measure its campaigns")
    parser.add_argument("--count", type=int, default=3000)
    parser.add_argument("--samples", type=int, default=4096)
    parser.add_argument("--depth", type=int, default=16, help="of the hand-written loop")
    parser.add_argument("--campaign-depth", type=int)
    parser.add_argument("--reference", help="clients/python folder of another client: "
                        "compare its campaign rate with this one's")
    parser.add_argument("--panel", action="store_true")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--documented-count", type=int, default=200)
    parser.add_argument("--memory-count", type=int, default=100000)
    parser.add_argument("--big-samples", type=int, default=64 * 1024 * 1024)
    parser.add_argument("--uart-busy-us", type=int,
                        help="busy time of a simulated UART transfer (server-sim: 2000)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("arguments", nargs="*", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child == "campaign-memory":
        print(json.dumps(child_campaign_memory(args.port, *args.arguments)))
        return
    if args.child == "capture-peak":
        print(json.dumps(child_capture_peak(args.port, *args.arguments)))
        return
    if args.child == "campaign-rate":
        print(json.dumps(child_campaign_rate(args.port, *args.arguments)))
        return

    print(f"load average at start: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    with tempfile.TemporaryDirectory() as folder, \
            server_sim(args.server_sim, folder if args.panel else None) as port:
        with Board("127.0.0.1", port) as board:
            board.osc_set_sample_clock(48000)
            board.tgt_set_clock_value(24000)
            board.capture(args.samples, gains=(50, 50), force=True)
            if args.uart_busy_us is not None:
                board.write_register(SIM_CONTROL, SIM_BUSY_TIME, args.uart_busy_us)
        campaign_depth = args.campaign_depth or "default"
        print(f"{args.count} captures of {args.samples} samples, both channels, hand-written "
              f"loop {args.depth} deep, campaign depth {campaign_depth}, median of "
              f"{args.repeat} runs (captures/s)")
        rates = {}
        documented = []
        for with_stimulus in (False, True):
            label = "UART stimulus" if with_stimulus else "no stimulus"
            hand, campaign, cli, early = [], [], [], []
            polls = measure_polls(port, args.samples, with_stimulus)
            # At most 64 KiB of requests in flight, as the campaign.
            depth = max(2, min(args.depth, 65536 // len(
                capture_requests(0, args.samples, with_stimulus, polls)[0])))
            print(f"  {label}: {polls} status requests per capture, hand-written loop "
                  f"{depth} deep")
            for _ in range(args.repeat):
                rate, late = hand_loop(port, args.count, args.samples, depth, with_stimulus,
                                       polls)
                hand.append(rate)
                early.append(late)
                campaign.append(campaign_rate(port, args.count, args.samples,
                                              args.campaign_depth, with_stimulus, folder))
                if not with_stimulus:
                    documented.append(documented_rate(port, args.documented_count,
                                                      args.samples))
                if args.boardctl:
                    cli.append(boardctl_rate(args.boardctl, port, args.count, args.samples,
                                             with_stimulus, folder))
            rates[label] = (statistics.median(hand), statistics.median(campaign))
            print(f"  {label:14} hand-written loop {rates[label][0]:8.0f}   campaign to .npy "
                  f"{rates[label][1]:8.0f}   ratio {rates[label][1] / rates[label][0]:.2f}"
                  f"   (hand {min(hand):.0f}-{max(hand):.0f}, campaign "
                  f"{min(campaign):.0f}-{max(campaign):.0f})")
            print(f"  {'':14} hand-written loop's captures read out early: {early}")
            if cli:
                print(f"  {'':14} boardctl capture --count to .npy {statistics.median(cli):8.0f}"
                      f"   ratio {statistics.median(cli) / rates[label][0]:.2f}"
                      f"   ({min(cli):.0f}-{max(cli):.0f}; the whole command, start included)")
        print(f"  documented capture({args.samples}, gains=(50, 50), force=True), "
              f"{args.documented_count} calls: {statistics.median(documented):.0f}/s "
              f"({min(documented):.0f}-{max(documented):.0f}, after each campaign run); "
              f"documented / campaign = "
              f"{statistics.median(documented) / rates['no stimulus'][1]:.3f}")
        if args.reference:
            for with_stimulus in (False, True):
                label = "UART stimulus" if with_stimulus else "no stimulus"
                this, reference = [], []
                for run in range(args.repeat):
                    # Each goes first in every other pair.
                    for client, runs in ((args.reference, reference), (None, this))[::(
                            -1 if run % 2 else 1)]:
                        runs.append(child("campaign-rate", port, args.count, args.samples,
                                          int(with_stimulus), client=client))
                ours = [run["rate"] for run in this]
                theirs = [run["rate"] for run in reference]
                our_cpu = statistics.median(run["cpu"] for run in this)
                their_cpu = statistics.median(run["cpu"] for run in reference)
                print(f"  {label:14} campaign, this client {statistics.median(ours):8.0f}   "
                      f"reference client {statistics.median(theirs):8.0f}   ratio "
                      f"{statistics.median(ours) / statistics.median(theirs):.3f}   (this "
                      f"{min(ours):.0f}-{max(ours):.0f}, reference "
                      f"{min(theirs):.0f}-{max(theirs):.0f}); client processor time per "
                      f"capture {our_cpu * 1e6:.0f} us vs {their_cpu * 1e6:.0f} us")

        if args.memory_count:
            memory = child("campaign-memory", port, args.memory_count, args.samples)
            print(f"campaign of {memory['count']} captures to .npy ({mib(memory['file']):.0f} "
                  f"MiB file, {memory['rate']:.0f}/s): resident {mib(memory['before']):.1f} MiB "
                  f"before, peak {mib(memory['peak']):.1f} MiB, growth "
                  f"{mib(memory['peak'] - memory['before']):.1f} MiB")
            files = memory["growing"] + memory["trimming"]
            print(f"  growing the files {memory['growing'] * 1000:.1f} ms, trimming them "
                  f"{memory['trimming'] * 1000:.1f} ms, of the campaign's "
                  f"{memory['seconds']:.1f} s: {100 * files / memory['seconds']:.3f} %")
        if args.big_samples:
            peak = child("capture-peak", port, args.big_samples)
            growth = peak["peak"] - peak["before"]
            print(f"capture() of {args.big_samples} samples per channel: result "
                  f"{mib(peak['result']):.0f} MiB, peak growth {mib(growth):.0f} MiB "
                  f"({growth / peak['result']:.2f}x)")
    print(f"load average at end: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
