#!/usr/bin/env python3
"""The service's network figures as ratios against a minimal reference server, measured in one run.

Starts the service (a server-sim binary, on a free port) and the reference server (ref_server),
then measures each figure in alternating short slices (service, reference, service, reference,
... for --rounds rounds) with the load tool, and prints per figure the ratio service/reference
as the median over the rounds with its spread (min..max), beside the raw medians. Figures of the
service alone (small commands while UART transfers wait, resident memory with a slow reader and
with stalled connections) are compared with the service's own baseline or an absolute bound.
Everything runs over loopback on this machine; progress goes to standard error.

Small-request figures depend on where the scheduler places client and server: a wake-up on an
idle CPU costs far more than one on the CPU that is running (on a virtual machine especially).
--pin one puts the load tool and both servers on one CPU, which takes placement out of the
figures (each then measures processing cost per request, shared with the load tool's own);
--pin split keeps the load tool on a CPU of its own.

Usage: bench/compare.py --server build/bin/server-sim --reference build-bench/bin/ref_server \\
           --load-tool build-bench/bin/load_tool [--rounds 5] [--seconds 1] [--json]
"""
import argparse
import json
import os
import re
import resource
import shlex
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
SIM_CONTROL = 0x43C1F000
UART_BUS = 0x4
CHANNEL_SAMPLES = 0x8000000
MIB = 1 << 20

READ_REGISTER = 0x0004
WRITE_REGISTER = 0x0005
OSC_SET_CHANNEL_GAIN_RAW = 0x0105
OSC_SET_SAMPLE_LENGTH = 0x0125
OSC_SET_SINGLE = 0x0126
OSC_GET_TRIGGER_STATUS = 0x0127
OSC_SET_FORCE = 0x0129
OSC_GET_CHANNEL_WAVE = 0x0130
UART_TRANSCEIVE = 0x0263
STATUS_TIMEOUT = 0x0002


def progress(text):
    print(text, file=sys.stderr, flush=True)


# --- a tiny client of the protocol ------------------------------------------------------------

def frame(code, payload=b"", length=None):
    announced = len(payload) if length is None else length
    return b"QVEX" + struct.pack(">HBHHI", 0, ord("S"), code, 0, announced) + payload


def receive_exactly(sock, size):
    data = bytearray()
    while len(data) < size:
        chunk = sock.recv(min(size - len(data), 1 << 20))
        if not chunk:
            raise ConnectionError("connection closed by the service")
        data += chunk
    return bytes(data)


def call(sock, code, payload=b""):
    """Sends one request; returns (status, payload) of its response."""
    sock.sendall(frame(code, payload))
    header = receive_exactly(sock, 13)
    if header[:4] != b"QVEX" or header[6] != ord("R"):
        raise ConnectionError("malformed response header")
    status, length = struct.unpack(">HI", header[7:13])
    return status, receive_exactly(sock, length)


def connect(port, timeout):
    sock = socket.create_connection((HOST, port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def wave_payload(samples):
    return struct.pack(">BII", 0, 0, samples)


def capture(port, samples, timeout):
    """Fills both channels' sample memories with a capture of `samples` samples."""
    with connect(port, timeout) as sock:
        steps = [(OSC_SET_CHANNEL_GAIN_RAW, bytes([0, 100])),
                 (OSC_SET_CHANNEL_GAIN_RAW, bytes([1, 100])),
                 (OSC_SET_SAMPLE_LENGTH, struct.pack(">I", samples)),
                 (OSC_SET_SINGLE, b""),
                 (OSC_SET_FORCE, b"")]
        for code, payload in steps:
            status, body = call(sock, code, payload)
            if status != 0:
                raise RuntimeError(f"capture step {code:#06x}: status {status:#06x} {body!r}")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status, body = call(sock, OSC_GET_TRIGGER_STATUS)
            if status == 0 and len(body) == 4 and struct.unpack(">I", body)[0] & 1:
                return
            time.sleep(0.01)
    raise RuntimeError("capture did not complete")


def set_uart_stays_busy(port, on):
    with connect(port, 10) as sock:
        status, body = call(sock, WRITE_REGISTER,
                            struct.pack(">III", SIM_CONTROL, 0x00, UART_BUS if on else 0))
        if status != 0:
            raise RuntimeError(f"simulation control write: status {status:#06x} {body!r}")


def answers(port):
    """Whether the service still answers a small command."""
    try:
        with connect(port, 5) as sock:
            status, _ = call(sock, READ_REGISTER, struct.pack(">II", 0x43C10000, 0x0C))
            return status == 0
    except OSError:
        return False


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


class RssSampler:
    """Samples a process's resident size every `interval` seconds in a thread."""

    def __init__(self, pid, interval=0.002):
        self.pid = pid
        self.interval = interval
        self.samples = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                self.samples.append(resident_kib(self.pid))
            except (OSError, RuntimeError):
                return
            time.sleep(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def peak(self):
        return max(self.samples) if self.samples else None


# --- the two servers --------------------------------------------------------------------------

class Server:
    """A server process whose standard output goes to a log file; its port is read from it."""

    ANSI = re.compile(r"\x1b\[[0-9;]*m")

    def __init__(self, name, argv, pattern, log_dir, cpus):
        self.name = name
        self.argv = argv
        self.log_path = os.path.join(log_dir, f"{name}.log")
        env = dict(os.environ, NO_COLOR="1")
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(
                argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
                preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        self.pid = self.process.pid
        self.port = self._wait_for_port(pattern)

    def _wait_for_port(self, pattern):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            with open(self.log_path, errors="replace") as log:
                match = re.search(pattern, self.ANSI.sub("", log.read()))
            if match:
                return int(match.group(1))
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        self.stop()
        raise RuntimeError(f"{self.name} did not report its port; see {self.log_path}")

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# --- load tool slices -------------------------------------------------------------------------

class LoadTool:
    def __init__(self, path, seconds, cpus):
        self.path = path
        self.seconds = seconds
        self.cpus = cpus

    def run(self, port, args, seconds=None, time_limit=None):
        """One slice; returns the load tool's JSON figures (failed > 0 if something went wrong)."""
        seconds = self.seconds if seconds is None else seconds
        time_limit = seconds + 20 if time_limit is None else time_limit
        argv = [self.path, "--host", HOST, "--port", str(port), "--json", "--seconds",
                f"{seconds:g}", "--time-limit", f"{time_limit:g}"] + args
        try:
            result = subprocess.run(
                argv, capture_output=True, text=True, timeout=time_limit + 10,
                preexec_fn=(lambda: os.sched_setaffinity(0, self.cpus)) if self.cpus else None)
        except subprocess.TimeoutExpired:
            return {"failed": 1, "first_failure": "load tool did not finish in time"}
        lines = result.stdout.strip().splitlines()
        try:
            figures = json.loads(lines[-1])
        except (IndexError, json.JSONDecodeError):
            return {"failed": 1,
                    "first_failure": f"load tool exit {result.returncode}: "
                                     f"{result.stderr.strip()[:200]}"}
        return figures


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def spread(values):
    values = [v for v in values if v is not None]
    return (min(values), max(values)) if values else (None, None)


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def summary(values):
    low, high = spread(values)
    return {"median": median(values), "min": low, "max": high, "rounds": values}


def failures(slices):
    texts = [s.get("first_failure") for s in slices if s.get("failed")]
    return {"slices": len(texts), "first": texts[0] if texts else None}


def cpu_share(slices):
    return median([ratio(s.get("cpu_seconds"), s.get("seconds")) for s in slices])


# --- figures ----------------------------------------------------------------------------------

WAVE_1MIB = wave_payload(524288).hex()
WAVE_64MIB = wave_payload(32 * MIB).hex()

COMPARED = [
    {"key": "pipelined", "title": "pipelined, 1 connection x 64 in flight, trigger status",
     "args": ["--connections", "1", "--depth", "64", "--command", "0x0127"],
     "metric": "requests_per_s", "unit": "req/s", "target": (">=", 0.70)},
    {"key": "ping_pong", "title": "ping-pong, 1 connection x 1 in flight, trigger status",
     "args": ["--connections", "1", "--depth", "1", "--command", "0x0127"],
     "metric": "requests_per_s", "unit": "req/s", "target": (">=", 0.90),
     "p99_target": ("<=", 1.5)},
    {"key": "connections_64", "title": "64 connections x 1 in flight, trigger status",
     "args": ["--connections", "64", "--depth", "1", "--command", "0x0127"],
     "metric": "requests_per_s", "unit": "req/s", "target": (">=", 0.85)},
    {"key": "readout_1mib", "title": "1 MiB read-outs (524288 samples), 1 connection",
     "args": ["--connections", "1", "--depth", "1", "--command", "0x0130", "--payload", WAVE_1MIB],
     "metric": "mb_per_s", "unit": "MB/s", "target": (">=", 0.80), "capture": 524288,
     "own_p99_target": ("<=", 3.0)},
    {"key": "readout_64mib", "title": "64 MiB read-outs (33554432 samples), 1 connection",
     "args": ["--connections", "1", "--depth", "1", "--command", "0x0130", "--payload",
              WAVE_64MIB],
     "metric": "mb_per_s", "unit": "MB/s", "target": (">=", 0.85), "capture": 32 * MIB},
]


def compared_figure(figure, service, reference, tool, rounds):
    progress(f"- {figure['title']}")
    for server in (service, reference):
        tool.run(server.port, figure["args"], seconds=0.2)
    service_slices, reference_slices = [], []
    for _ in range(rounds):
        if not service.alive():
            break
        service_slices.append(tool.run(service.port, figure["args"]))
        reference_slices.append(tool.run(reference.port, figure["args"]))
        if "time limit" in str(service_slices[-1].get("first_failure")):
            break
    metric = figure["metric"]
    result = {
        "title": figure["title"], "unit": figure["unit"], "metric": metric,
        "service": summary([s.get(metric) for s in service_slices]),
        "reference": summary([s.get(metric) for s in reference_slices]),
        "ratio": summary([ratio(s.get(metric), r.get(metric))
                          for s, r in zip(service_slices, reference_slices)]),
        "target": figure["target"],
        "service_failures": failures(service_slices),
        "reference_failures": failures(reference_slices),
        "load_tool_cpu_share": {"service": cpu_share(service_slices),
                                "reference": cpu_share(reference_slices)},
        "service_p99_us": summary([s.get("p99_us") for s in service_slices]),
        "reference_p99_us": summary([r.get("p99_us") for r in reference_slices]),
    }
    if "p99_target" in figure:
        result["p99_ratio"] = summary([ratio(s.get("p99_us"), r.get("p99_us"))
                                       for s, r in zip(service_slices, reference_slices)])
        result["p99_target"] = figure["p99_target"]
    if "own_p99_target" in figure:
        result["own_p99_over_p50"] = summary([ratio(s.get("p99_us"), s.get("p50_us"))
                                              for s in service_slices])
        result["own_p99_target"] = figure["own_p99_target"]
    return result


def uart_figure(service, tool, rounds, waiters, wait_ms):
    """Small commands on 4 connections, alone and while `waiters` UART transfers wait."""
    title = f"read_register, 4 connections, {waiters} UART transfers waiting {wait_ms} ms"
    progress(f"- {title}")
    args = ["--connections", "4", "--depth", "1", "--command", "0x0004",
            "--payload", "43C100000000000C"]
    wait_s = wait_ms / 1000
    window = max(wait_s - 0.5, 0.2)
    tool.run(service.port, args, seconds=0.2)
    alone, during, transfers = [], [], []
    for _ in range(rounds):
        if not service.alive():
            break
        alone.append(tool.run(service.port, args, seconds=window))
        set_uart_stays_busy(service.port, True)
        outcomes = []

        def wait_on_uart():
            start = time.monotonic()
            try:
                with connect(service.port, 2 * waiters * wait_s + 20) as sock:
                    payload = struct.pack(">HBI", 1, 0, wait_ms) + b"A"
                    status, _ = call(sock, UART_TRANSCEIVE, payload)
                    outcomes.append((status, time.monotonic() - start))
            except (OSError, ConnectionError) as error:
                outcomes.append((str(error), time.monotonic() - start))

        threads = [threading.Thread(target=wait_on_uart, daemon=True) for _ in range(waiters)]
        for thread in threads:
            thread.start()
        time.sleep(0.2)
        during.append(tool.run(service.port, args, seconds=window,
                               time_limit=2 * waiters * wait_s + 10))
        for thread in threads:
            thread.join(timeout=2 * waiters * wait_s + 30)
        set_uart_stays_busy(service.port, False)
        transfers.extend(outcomes)
    timed_out = [t for status, t in transfers if status == STATUS_TIMEOUT]
    return {
        "title": title, "unit": "req/s",
        "alone": summary([s.get("requests_per_s") for s in alone]),
        "during": summary([s.get("requests_per_s") for s in during]),
        "ratio": summary([ratio(d.get("requests_per_s"), a.get("requests_per_s"))
                          for a, d in zip(alone, during)]),
        "target": (">=", 0.80),
        "p99_alone_us": summary([s.get("p99_us") for s in alone]),
        "p99_during_us": summary([s.get("p99_us") for s in during]),
        "p99_ratio": summary([ratio(d.get("p99_us"), a.get("p99_us"))
                              for a, d in zip(alone, during)]),
        "p99_target": ("<=", 2.0),
        "alone_failures": failures(alone),
        "during_failures": failures(during),
        "uart_transfers": {"count": len(transfers), "timed_out": len(timed_out),
                           "seconds": summary([t for _, t in transfers]),
                           "other_outcomes": sorted({str(s) for s, _ in transfers
                                                     if s != STATUS_TIMEOUT})},
    }


def slow_reader_figure(service, read_mib, cap_seconds):
    """Resident growth while a slow client reads a large read-out, from the size right before."""
    title = f"{read_mib} MiB read-out to a slow reader (gives up after {cap_seconds:g} s)"
    progress(f"- {title}")
    samples = read_mib * MIB // 2
    before = resident_kib(service.pid)
    received = 0
    start = time.monotonic()
    with RssSampler(service.pid) as sampler:
        with connect(service.port, 10) as sock:
            sock.sendall(frame(OSC_GET_CHANNEL_WAVE, wave_payload(samples)))
            total = 13 + 2 * samples
            while received < total and time.monotonic() - start < cap_seconds:
                try:
                    chunk = sock.recv(16384)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                received += len(chunk)
                time.sleep(0.001)
        time.sleep(0.2)
    elapsed = time.monotonic() - start
    peak = sampler.peak()
    return {"title": title, "before_kib": before, "peak_kib": peak,
            "growth_mib": (peak - before) / 1024 if peak is not None else None,
            "received_bytes": received, "reader_seconds": elapsed,
            "samples_taken": len(sampler.samples), "target": ("<", 16.0)}


def stalled_figure(service, connections, stall_seconds, settle_seconds):
    """Resident memory while connections announce a 1 MiB payload and stall, and after close."""
    title = f"{connections} connections stalled after a header announcing 1 MiB"
    progress(f"- {title}")
    header = frame(WRITE_REGISTER, length=MIB)
    before = resident_kib(service.pid)
    socks = []
    opened_error = None
    with RssSampler(service.pid, 0.005) as during:
        try:
            for _ in range(connections):
                sock = connect(service.port, 10)
                sock.sendall(header)
                socks.append(sock)
        except OSError as error:
            opened_error = str(error)
        time.sleep(stall_seconds)
        for sock in socks:
            sock.close()
    with RssSampler(service.pid, 0.005) as after:
        time.sleep(settle_seconds)
    peak = during.peak()
    final = after.samples[-1] if after.samples else None
    return {"title": title, "connections_opened": len(socks), "open_error": opened_error,
            "before_kib": before, "peak_kib": peak,
            "growth_mib": (peak - before) / 1024 if peak is not None else None,
            "after_close_kib": final,
            "after_close_mib": (final - before) / 1024 if final is not None else None,
            "target": ("<", 32.0), "after_target": ("<=", 4.0),
            "service_answers_afterwards": answers(service.port)}


# --- report -----------------------------------------------------------------------------------

def meets(value, target):
    if value is None:
        return "n/a"
    op, bound = target
    ok = {">=": value >= bound, "<=": value <= bound, "<": value < bound}[op]
    return "yes" if ok else "NO"


def number(value):
    if value is None:
        return "-"
    if value == 0:
        return "0"
    if abs(value) >= 100:
        return f"{value:.0f}"
    if abs(value) >= 1:
        return f"{value:.2f}"
    if abs(value) >= 0.01:
        return f"{value:.3f}"
    return f"{value:.1e}"


def mib(value):
    return "-" if value is None else f"{value:.2f}"


def ratio_text(s):
    if s["median"] is None:
        return "-"
    return f"{number(s['median'])} ({number(s['min'])}..{number(s['max'])})"


def row(label, first="", second="", spread_text="", target=None, value=None):
    """One table line: label, two raw figures, the ratio with its spread, target and verdict."""
    verdict = f"{target[0]} {target[1]:g}" if target else ""
    met = meets(value, target) if target else ""
    print(f"{label:<70} {first:>10} {second:>10} {spread_text:>26} {verdict:>8} {met:>4}")


def print_failures(figure, sides):
    for side in sides:
        fails = figure[f"{side}_failures"]
        if fails["slices"]:
            print(f"  {side}: {fails['slices']} slice(s) failed: {fails['first']}")


def print_report(report):
    print(f"command: {report['command']}")
    print(f"load average before {report['loadavg_before']}, after {report['loadavg_after']}; "
          f"{report['cpus']} CPUs; rounds {report['rounds']} x {report['seconds']:g} s; "
          f"pinning: {report['pin']}")
    print()
    row("figure (raw figures are medians over the rounds)", "service", "reference",
        "ratio median (min..max)")
    for f in report["compared"]:
        row(f"{f['title']} [{f['unit']}]", number(f["service"]["median"]),
            number(f["reference"]["median"]), ratio_text(f["ratio"]), f["target"],
            f["ratio"]["median"])
        if "p99_ratio" in f:
            row("  p99 latency [us], service / reference", number(f["service_p99_us"]["median"]),
                number(f["reference_p99_us"]["median"]), ratio_text(f["p99_ratio"]),
                f["p99_target"], f["p99_ratio"]["median"])
        if "own_p99_over_p50" in f:
            row("  service p99 / its own median", "", "", ratio_text(f["own_p99_over_p50"]),
                f["own_p99_target"], f["own_p99_over_p50"]["median"])
        share = f["load_tool_cpu_share"]
        row("  load tool CPU share (of one core)", number(share["service"]),
            number(share["reference"]))
        print_failures(f, ("service", "reference"))
    u = report.get("uart")
    if u:
        print()
        row(f"{u['title']} [{u['unit']}]", "during", "alone")
        row("  rate during / alone", number(u["during"]["median"]), number(u["alone"]["median"]),
            ratio_text(u["ratio"]), u["target"], u["ratio"]["median"])
        row("  p99 latency [us] during / alone", number(u["p99_during_us"]["median"]),
            number(u["p99_alone_us"]["median"]), ratio_text(u["p99_ratio"]), u["p99_target"],
            u["p99_ratio"]["median"])
        t = u["uart_transfers"]
        others = (f"; other outcomes: {', '.join(t['other_outcomes'])}"
                  if t["other_outcomes"] else "")
        print(f"  UART transfers: {t['count']}, {t['timed_out']} answered TimeOut, after "
              f"{number(t['seconds']['min'])}..{number(t['seconds']['max'])} s{others}")
        print_failures(u, ("alone", "during"))
    s = report.get("slow_reader")
    if s:
        print()
        row(s["title"], "growth", "before")
        row("  resident memory [MiB]", mib(s["growth_mib"]), mib(s["before_kib"] / 1024),
            "", s["target"], s["growth_mib"])
        print(f"  the reader took {s['received_bytes'] / MIB:.1f} MiB in "
              f"{s['reader_seconds']:.1f} s; {s['samples_taken']} resident-size samples")
    c = report.get("stalled")
    if c:
        print()
        row(c["title"], "MiB", "before")
        row("  resident growth while stalled [MiB]", mib(c["growth_mib"]),
            mib(c["before_kib"] / 1024), "", c["target"], c["growth_mib"])
        after = c["after_close_mib"]
        row("  after all closed, difference from before [MiB]", mib(after), "", "",
            c["after_target"], abs(after) if after is not None else None)
        stopped = f" (stopped by: {c['open_error']})" if c["open_error"] else ""
        answering = "yes" if c["service_answers_afterwards"] else "NO"
        print(f"  connections opened: {c['connections_opened']}{stopped}; "
              f"service answers afterwards: {answering}")
    for note in report["notes"]:
        print(f"note: {note}")


# --- main -------------------------------------------------------------------------------------

FIGURES = ["pipelined", "ping_pong", "connections_64", "readout_1mib", "readout_64mib", "uart",
           "slow_reader", "stalled"]


def raise_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < needed:
        target = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="server-sim binary (started --port 0)")
    parser.add_argument("--server-args", default="",
                        help="further arguments for the service, e.g. '--loops 2'")
    parser.add_argument("--reference", required=True, help="ref_server binary")
    parser.add_argument("--load-tool", required=True, help="load_tool binary")
    parser.add_argument("--rounds", type=int, default=7, help="alternating slices per figure")
    parser.add_argument("--seconds", type=float, default=1.0, help="length of one slice")
    parser.add_argument("--figures", default=",".join(FIGURES),
                        help=f"comma-separated subset of: {', '.join(FIGURES)}")
    parser.add_argument("--uart-waiters", type=int, default=2)
    parser.add_argument("--uart-wait-ms", type=int, default=2000)
    parser.add_argument("--slow-read-mib", type=int, default=256)
    parser.add_argument("--slow-read-seconds", type=float, default=3.0,
                        help="the slow reader gives up after this long")
    parser.add_argument("--stalled", type=int, default=500, help="stalled connections")
    parser.add_argument("--pin", choices=["none", "split", "one"], default="none",
                        help="split: load tool on the first CPU, both servers on the others; "
                             "one: load tool and servers all on the first CPU")
    parser.add_argument("--json", action="store_true", help="print the results as JSON only")
    args = parser.parse_args()
    wanted = [f.strip() for f in args.figures.split(",") if f.strip()]
    unknown = set(wanted) - set(FIGURES)
    if unknown:
        parser.error(f"unknown figures: {', '.join(sorted(unknown))}")
    if not 1 <= args.slow_read_mib <= 256:
        parser.error("--slow-read-mib takes 1 to 256")

    raise_descriptor_limit(args.stalled + 256)
    cpus = sorted(os.sched_getaffinity(0))
    tool_cpus = server_cpus = None
    if args.pin == "split":
        if len(cpus) < 2:
            parser.error("--pin split needs at least 2 CPUs")
        tool_cpus, server_cpus = {cpus[0]}, set(cpus[1:])
    elif args.pin == "one":
        tool_cpus = server_cpus = {cpus[0]}
    tool = LoadTool(args.load_tool, args.seconds, tool_cpus)

    report = {"command": shlex.join(sys.argv), "loadavg_before": os.getloadavg(),
              "cpus": len(cpus), "rounds": args.rounds, "seconds": args.seconds,
              "pin": args.pin, "compared": [], "notes": []}
    log_dir = tempfile.mkdtemp(prefix="compare-")
    service = Server("service", [args.server, "--port", "0", *shlex.split(args.server_args)],
                     r"Server is listening on [0-9.]+:(\d+)", log_dir, server_cpus)
    reference = Server("reference", [args.reference, "--port", "0"],
                       r"listening on 127\.0\.0\.1:(\d+)", log_dir, server_cpus)
    progress(f"service pid {service.pid} port {service.port}, "
             f"reference pid {reference.pid} port {reference.port}; logs in {log_dir} "
             f"(kept only if something went wrong)")
    try:
        figures_wanted = [figure for figure in COMPARED if figure["key"] in wanted]
        needed = max((figure.get("capture", 0) for figure in figures_wanted), default=0)
        for figure in figures_wanted:
            if not service.alive():
                break
            try:
                if figure.get("capture") and needed:
                    capture(service.port, needed, 120)
                    needed = 0
                report["compared"].append(
                    compared_figure(figure, service, reference, tool, args.rounds))
            except (OSError, RuntimeError) as error:
                report["notes"].append(f"{figure['title']}: not measured: {error!r}")
        if "uart" in wanted and service.alive():
            try:
                report["uart"] = uart_figure(service, tool, args.rounds, args.uart_waiters,
                                             args.uart_wait_ms)
            except (OSError, RuntimeError) as error:
                report["notes"].append(f"UART figure not measured: {error!r}")
        if "slow_reader" in wanted and service.alive():
            try:
                capture(service.port, CHANNEL_SAMPLES, 300)
                report["slow_reader"] = slow_reader_figure(service, args.slow_read_mib,
                                                           args.slow_read_seconds)
            except (OSError, RuntimeError) as error:
                report["notes"].append(f"slow reader figure not measured: {error!r}")
        if "stalled" in wanted and service.alive():
            try:
                report["stalled"] = stalled_figure(service, args.stalled, 1.5, 1.5)
            except (OSError, RuntimeError) as error:
                report["notes"].append(f"stalled connections figure not measured: {error!r}")
        if not service.alive():
            report["notes"].append(f"the service exited (status {service.process.returncode}); "
                                   f"see {service.log_path}")
    finally:
        service.stop()
        reference.stop()
    if not report["notes"]:
        shutil.rmtree(log_dir, ignore_errors=True)
    report["loadavg_after"] = os.getloadavg()
    report["loadavg_before"] = tuple(round(v, 2) for v in report["loadavg_before"])
    report["loadavg_after"] = tuple(round(v, 2) for v in report["loadavg_after"])
    if args.json:
        print(json.dumps(report, indent=1))
    else:
        print_report(report)


if __name__ == "__main__":
    main()
