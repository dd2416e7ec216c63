#!/usr/bin/env python3
"""board-console in headless Chromium against server-sim.

Starts server-sim and board-console on free loopback ports and Debian's Chromium (headless,
through chromedriver) on the console's page, then measures:

- the continuous view: updates drawn per second by the page with Run (forced captures of
  --samples samples, both channels) over --seconds, and the processor time taken meanwhile
  by server-sim, by board-console and by Chromium (all its processes), as cores in use;
- the time from the arrival of a --big-samples capture at the page (its WebSocket message)
  to the end of its drawing, and the drawing alone, over --repeat forced captures.

Usage:

    /usr/bin/python3 bench/console_bench.py [--server-sim build/bin/server-sim]
        [--seconds 10] [--samples 4096] [--big-samples 1048576] [--repeat 10]
        [--screenshot docs/console.png]

--screenshot saves the page (1280 x 800) after a 4096-sample capture and a few bus transfers.
Needs Debian's python3-aiohttp, python3-numpy, python3-selenium, chromium and chromium-driver.
"""

import argparse
import contextlib
import os
import select
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "clients" / "python"))

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

from board_client import Board  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextlib.contextmanager
def process(command, **options):
    child = subprocess.Popen(command, **options)
    try:
        yield child
    finally:
        child.terminate()
        child.wait(timeout=10)


def wait_for(condition, what, limit=30.0):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            sys.exit(f"console_bench: waited in vain for {what}")
        time.sleep(0.02)


def descendants(pid):
    """pid and every process below it."""
    parents = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            parents.setdefault(int(stat.rsplit(")", 1)[1].split()[1]), []).append(
                int(entry.name))
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(parents.get(current, []))
    return found


def cpu_seconds(pids):
    """{pid: user + system seconds} of the processes still there."""
    times = {}
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        times[pid] = (int(fields[11]) + int(fields[12])) / TICKS
    return times


def used(before, after):
    return sum(after[pid] - before[pid] for pid in after if pid in before)


def frames(driver):
    return driver.execute_script("return consoleStats.frames")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server-sim", default=str(ROOT / "build" / "bin" / "server-sim"))
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--samples", type=int, default=4096)
    parser.add_argument("--big-samples", type=int, default=1048576)
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--screenshot")
    args = parser.parse_args()

    board_port = free_port()
    environment = dict(os.environ, PYTHONPATH=str(ROOT / "clients" / "python"))
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--disable-background-networking",
                     "--disable-component-update", "--no-first-run",
                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"):
        options.add_argument(argument)
    with process([args.server_sim, "--port", str(board_port)], stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL) as sim, \
         process([sys.executable, "-m", "board_client.console", "--board", "127.0.0.1",
                  "--port", str(board_port), "--listen", "127.0.0.1:0"],
                 stdout=subprocess.PIPE, env=environment, text=True) as console:
        if not select.select([console.stdout], [], [], 30)[0]:
            sys.exit("console_bench: board-console did not start")
        url = console.stdout.readline().split()[1]
        with Board("127.0.0.1", board_port) as board:
            board.osc_set_sample_clock(48000)
            board.tgt_set_clock_value(24000)
            board.osc_set_sample_length(args.samples)
            board.osc_set_trigger_delay(args.samples // 4)
            board.osc_set_channel_gain(0, 50)
            board.osc_set_channel_gain(1, 40)
            board.osc_set_trigger_edge_level(4000)
            board.tgt_set_voltage_value(3300)
            board.tgt_set_voltage_enable(True)
            board.tgt_set_clock_enable(True)
            board.uart_enable(True)
            board.spi_enable(True)
            board.i2c_config(0x50, 1)
            board.i2c_enable(True)

        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                   {"width": 1280, "height": 800, "deviceScaleFactor": 1,
                                    "mobile": False})
            driver.get(url)
            link = driver.find_element(By.ID, "link")
            wait_for(lambda: link.text == "connected", "the board to be connected")

            driver.find_element(By.ID, "run").click()
            wait_for(lambda: frames(driver) > 20, "continuous captures")
            watched = {"server-sim": [sim.pid], "board-console": [console.pid],
                       "chromium": descendants(driver.service.process.pid)}
            before = {name: cpu_seconds(pids) for name, pids in watched.items()}
            first, start = frames(driver), time.monotonic()
            time.sleep(args.seconds)
            last, elapsed = frames(driver), time.monotonic() - start
            after = {name: cpu_seconds(pids) for name, pids in watched.items()}
            driver.find_element(By.ID, "run").click()
            rate = (last - first) / elapsed
            cores = {name: used(before[name], after[name]) / elapsed for name in watched}
            print(f"continuous view, {args.samples} samples x 2 channels: "
                  f"{rate:.1f} updates/s over {elapsed:.1f} s")
            for name, share in cores.items():
                print(f"  {name}: {share:.2f} cores")
            print(f"  all three: {sum(cores.values()):.2f} of {os.cpu_count()} cores")

            with Board("127.0.0.1", board_port) as board:
                board.osc_set_sample_length(args.big_samples)
                board.osc_set_trigger_delay(args.big_samples // 4)
            time.sleep(0.5)
            arrival, work = [], []
            for _ in range(args.repeat):
                count = frames(driver)
                driver.find_element(By.ID, "force").click()
                wait_for(lambda: frames(driver) > count, "a big capture drawn")
                length, since_arrival, drawing = driver.execute_script(
                    "return [consoleStats.lastLength, consoleStats.lastDrawMs, "
                    "consoleStats.lastWorkMs]")
                assert length == args.big_samples, length
                arrival.append(since_arrival)
                work.append(drawing)
            print(f"{args.big_samples}-sample capture x 2 channels, {args.repeat} captures: "
                  f"drawn {statistics.median(arrival):.1f} ms after arrival (median; "
                  f"max {max(arrival):.1f}), drawing alone {statistics.median(work):.1f} ms "
                  f"(median; max {max(work):.1f})")

            if args.screenshot:
                with Board("127.0.0.1", board_port) as board:
                    board.osc_set_sample_length(args.samples)
                    board.osc_set_trigger_delay(args.samples // 4)
                time.sleep(0.5)
                count = frames(driver)
                driver.find_element(By.ID, "force").click()
                wait_for(lambda: frames(driver) > count, "a capture drawn")
                for bus, tx, rx in (("spi", "9f", "3"), ("uart", "68 65 6c 6c 6f", "5"),
                                    ("i2c", "00", "8")):
                    driver.find_element(By.ID, f"{bus}-tx").send_keys(tx)
                    field = driver.find_element(By.ID, f"{bus}-rx")
                    field.clear()
                    field.send_keys(rx)
                    driver.find_element(By.ID, f"{bus}-send").click()
                    wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, f"#log-{bus} li"),
                             f"the {bus} transfer")
                driver.save_screenshot(args.screenshot)
                print(f"screenshot: {args.screenshot}")
        finally:
            driver.quit()


if __name__ == "__main__":
    main()
