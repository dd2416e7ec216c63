#!/usr/bin/env python3
"""Work per request: user-space instructions (callgrind, all threads) and system calls (strace -f)
of the service and of the reference server, on the same loads.

Each server runs under the counting tool; after a warm-up run (which also creates the simulated
board) the load tool sends N requests, then 2N, each run with fresh connections, and the counts
of the two runs are taken apart (callgrind_control dumps between runs; strace attaches for one
run at a time). What a run costs besides its requests (start-up, the load's connects and closes)
is the same in both, so (count(2N) - count(N)) / N is the work of one request alone.

Loads (load tool, osc_get_trigger_status unless --command says otherwise):
  64x1   64 connections, 1 request in flight each
  1x16   1 connection, 16 requests in flight

Usage: bench/work_per_request.py --server build/bin/server-sim --reference build/bin/ref_server \\
           --load-tool build/bin/load_tool [--requests 20000] [--functions 25]
Needs valgrind and strace (Debian packages). Traffic goes to 127.0.0.1 only.
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"
LOADS = {
    "64x1": ["--connections", "64", "--depth", "1"],
    "1x16": ["--connections", "1", "--depth", "16"],
}
# The instruction and system-call ratios service / reference that the service must stay within.
TARGETS = {"64x1": 3.0, "1x16": 4.0}
SYSCALL_TARGET = 1.1
PORT_PATTERNS = {
    "service": r"listening on \S+:(\d+)",
    "reference": r"listening on 127\.0\.0\.1:(\d+)",
}


def progress(text):
    print(text, file=sys.stderr, flush=True)


class Process:
    """A server under a counting tool; its port is read from its output."""

    ANSI = re.compile(r"\x1b\[[0-9;]*m")

    def __init__(self, argv, pattern, log_path):
        self.log_path = log_path
        with open(log_path, "w") as log:
            self.process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL,
                                            env=dict(os.environ, NO_COLOR="1"))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(log_path, errors="replace") as log:
                match = re.search(pattern, self.ANSI.sub("", log.read()), re.IGNORECASE)
            if match:
                self.port = int(match.group(1))
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"{argv[0]} did not report its port; see {log_path}")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def run_load(tool, port, load, requests, command):
    argv = [tool, "--host", HOST, "--port", str(port), "--requests", str(requests),
            "--command", command, "--time-limit", "600"] + LOADS[load]
    result = subprocess.run(argv, capture_output=True, text=True, timeout=700)
    if result.returncode != 0:
        raise RuntimeError(f"load tool failed: {result.stdout[-300:]} {result.stderr[-300:]}")


def server_argv(kind, args):
    if kind == "service":
        return [args.server, "--port", "0", "--bind", HOST] + args.server_args.split()
    return [args.reference, "--port", "0"]


# --- instructions -----------------------------------------------------------------------------

def function_name(entry):
    """The function of a `file:function [object]` entry of callgrind_annotate, without its file,
    object and clone suffix, so that inlined pieces and clones count with their function."""
    name = entry.split(":", 1)[1] if ":" in entry and not entry.startswith("(") else entry
    name = re.sub(r"\s*\[/[^\]]*\]$", "", name.strip())
    name = re.sub(r"\s*\(\d[\d,]*x\)$", "", name)
    return re.sub(r"\s*\[clone [^\]]*\]", "", name).strip()


def callgrind_totals(path):
    """Returns: (total instructions, {function: exclusive instructions}) of one dump."""
    out = subprocess.run(["callgrind_annotate", "--threshold=100", "--inclusive=no", "--auto=no",
                          path], capture_output=True, text=True, check=True).stdout
    total = None
    functions = {}
    for line in out.splitlines():
        match = re.match(r"\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(\S.*)$", line)
        if not match:
            continue
        count = int(match.group(1).replace(",", ""))
        if match.group(2).strip() == "PROGRAM TOTALS":
            total = count
            continue
        name = function_name(match.group(2))
        functions[name] = functions.get(name, 0) + count
    if total is None:
        raise RuntimeError(f"no totals in {path}")
    return total, functions


def count_instructions(kind, load, args, work):
    out = os.path.join(work, f"{kind}-{load}.cg")
    argv = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
            "--dump-instr=no", "--vgdb=yes"] + server_argv(kind, args)
    server = Process(argv, PORT_PATTERNS[kind], os.path.join(work, f"{kind}-{load}-cg.log"))
    try:
        pid = str(server.process.pid)
        run_load(args.load_tool, server.port, load, args.warm_up, args.command)

        def dump():
            before = set(glob.glob(out + ".*"))
            subprocess.run(["callgrind_control", "--dump", pid], capture_output=True, check=True,
                           timeout=120)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                new = set(glob.glob(out + ".*")) - before
                if new:
                    time.sleep(0.5)
                    return new.pop()
                time.sleep(0.1)
            raise RuntimeError("callgrind wrote no dump")

        dump()
        run_load(args.load_tool, server.port, load, args.requests, args.command)
        single = callgrind_totals(dump())
        run_load(args.load_tool, server.port, load, 2 * args.requests, args.command)
        double = callgrind_totals(dump())
    finally:
        server.stop()
    per_request = (double[0] - single[0]) / args.requests
    functions = {name: (double[1].get(name, 0) - single[1].get(name, 0)) / args.requests
                 for name in set(single[1]) | set(double[1])}
    return per_request, functions


# --- system calls -----------------------------------------------------------------------------

def strace_total(path):
    """Returns: (calls, {syscall: calls}) from an `strace -c` summary."""
    calls = {}
    total = None
    with open(path) as summary:
        for line in summary:
            fields = line.split()
            if len(fields) >= 5 and fields[0].replace(".", "").isdigit():
                name = fields[-1]
                count = int(fields[3])
                if name == "total":
                    total = count
                else:
                    calls[name] = count
    if total is None:
        raise RuntimeError(f"no strace summary in {path}")
    return total, calls


def count_syscalls(kind, load, args, work):
    server = Process(server_argv(kind, args), PORT_PATTERNS[kind],
                     os.path.join(work, f"{kind}-{load}-strace.log"))
    try:
        run_load(args.load_tool, server.port, load, args.warm_up, args.command)
        results = []
        for requests in (args.requests, 2 * args.requests):
            out = os.path.join(work, f"{kind}-{load}-{requests}.strace")
            tracer = subprocess.Popen(["strace", "-f", "-c", "-o", out, "-p",
                                       str(server.process.pid)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)
            run_load(args.load_tool, server.port, load, requests, args.command)
            tracer.send_signal(2)
            tracer.wait(timeout=60)
            results.append(strace_total(out))
    finally:
        server.stop()
    (single, single_calls), (double, double_calls) = results
    per_call = {name: (double_calls.get(name, 0) - single_calls.get(name, 0)) / args.requests
                for name in set(single_calls) | set(double_calls)}
    return (double - single) / args.requests, per_call


# --- report -----------------------------------------------------------------------------------

def top(values, count, floor):
    ranked = sorted(values.items(), key=lambda item: -item[1])
    return [(name, value) for name, value in ranked[:count] if value >= floor]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="server-sim binary")
    parser.add_argument("--reference", required=True, help="ref_server binary")
    parser.add_argument("--load-tool", required=True)
    parser.add_argument("--server-args", default="", help="further options of the service")
    parser.add_argument("--requests", type=int, default=20000, help="N: the runs send N and 2N")
    parser.add_argument("--warm-up", type=int, default=3000)
    parser.add_argument("--command", default="0x0127")
    parser.add_argument("--loads", default="64x1,1x16")
    parser.add_argument("--servers", default="service,reference")
    parser.add_argument("--what", default="instructions,syscalls")
    parser.add_argument("--functions", type=int, default=25,
                        help="functions to list per server and load (callgrind, exclusive)")
    args = parser.parse_args()
    for tool in ("valgrind", "callgrind_control", "callgrind_annotate", "strace"):
        if shutil.which(tool) is None:
            parser.error(f"{tool} not found (Debian packages valgrind and strace)")
    loads = [load.strip() for load in args.loads.split(",") if load.strip()]
    kinds = [kind.strip() for kind in args.servers.split(",") if kind.strip()]
    what = {item.strip() for item in args.what.split(",")}

    results = {}
    with tempfile.TemporaryDirectory(prefix="work-per-request-") as work:
        for load in loads:
            for kind in kinds:
                entry = results.setdefault((kind, load), {})
                if "instructions" in what:
                    progress(f"- instructions: {kind}, {load}")
                    entry["instructions"], entry["functions"] = count_instructions(
                        kind, load, args, work)
                if "syscalls" in what:
                    progress(f"- system calls: {kind}, {load}")
                    entry["syscalls"], entry["calls"] = count_syscalls(kind, load, args, work)

    print(f"work per request, {args.requests} and {2 * args.requests} requests of "
          f"{args.command} per run, counts taken apart")
    print(f"{'load':6} {'server':10} {'instructions':>13} {'ratio':>7} {'target':>7} "
          f"{'syscalls':>9} {'ratio':>7} {'target':>7}")
    for load in loads:
        reference = results.get(("reference", load), {})
        for kind in kinds:
            entry = results[(kind, load)]
            cells = [f"{load:6}", f"{kind:10}"]
            instructions = entry.get("instructions")
            syscalls = entry.get("syscalls")
            if instructions is not None:
                cells.append(f"{instructions:13.0f}")
                if kind == "service" and reference.get("instructions"):
                    cells.append(f"{instructions / reference['instructions']:7.2f}")
                    cells.append(f"{'<= ' + format(TARGETS[load], 'g'):>7}")
                else:
                    cells += [f"{'':7}", f"{'':7}"]
            else:
                cells += [f"{'-':>13}", f"{'':7}", f"{'':7}"]
            if syscalls is not None:
                cells.append(f"{syscalls:9.2f}")
                if kind == "service" and reference.get("syscalls"):
                    cells.append(f"{syscalls / reference['syscalls']:7.2f}")
                    cells.append(f"{'<= ' + format(SYSCALL_TARGET, 'g'):>7}")
            print(" ".join(cells))
    for (kind, load), entry in results.items():
        if entry.get("calls"):
            calls = ", ".join(f"{name} {value:.2f}" for name, value in top(entry["calls"], 8, 0.005))
            print(f"\nsystem calls per request, {kind}, {load}: {calls}")
        if entry.get("functions") and args.functions > 0:
            print(f"\ninstructions per request by function (exclusive), {kind}, {load}:")
            # A dump taken while the threads run also lists the functions they are in (the
            # thread's start, main) with their whole cost: those are left out.
            whole = 0.99 * entry["instructions"]
            functions = {name: value for name, value in entry["functions"].items()
                         if value < whole and name != "(below main)"}
            for name, value in top(functions, args.functions, 0.5):
                print(f"  {value:8.1f}  {name}")


if __name__ == "__main__":
    main()
