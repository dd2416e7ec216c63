"""board-console in a real browser: Debian's headless Chromium driven through chromedriver.

The screenshot of the page is kept as an artifact of the run: console.png in $BOARD_ARTIFACTS,
or in build/artifacts of the source tree.
"""

import os
import shutil
import time
from pathlib import Path

import pytest

from board_client import Board, RequestRefused
from conftest import SOURCE_ROOT, free_port
from console_process import running_console, server_sim_on

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select
except ImportError:
    webdriver = None

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
DEADLINE = 30.0
# The browser talks to the console on loopback and to nothing else: no background requests of
# its own, and every other host name fails to resolve.
LOOPBACK_ONLY = ("--disable-background-networking", "--disable-component-update",
                 "--no-first-run", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1")

# Pixels of the plot close to each channel's colour.
COUNT_CHANNEL_PIXELS = """
const canvas = document.getElementById("plot");
const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
const colours = [[0xff, 0xd4, 0x00], [0x00, 0xd0, 0xff]];
const counts = [0, 0];
for (let i = 0; i < pixels.length; i += 4) {
  colours.forEach(([r, g, b], c) => {
    if (Math.abs(pixels[i] - r) + Math.abs(pixels[i + 1] - g) + Math.abs(pixels[i + 2] - b) < 60)
      counts[c] += 1;
  });
}
return counts;
"""


@pytest.fixture
def browser(tmp_path):
    missing = [path for path in (CHROMIUM, CHROMEDRIVER) if not shutil.which(path)]
    if webdriver is None or missing:
        pytest.fail("the browser test needs Debian's python3-selenium, chromium and "
                    "chromium-driver", pytrace=False)
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", f"--user-data-dir={tmp_path / 'profile'}",
                     *LOOPBACK_ONLY):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": 1280, "height": 800, "deviceScaleFactor": 1,
                            "mobile": False})
    try:
        yield driver
    finally:
        driver.quit()


def wait_for(condition, what):
    deadline = time.monotonic() + DEADLINE
    while True:
        value = condition()
        if value:
            return value
        assert time.monotonic() < deadline, f"waited in vain for {what}"
        time.sleep(0.05)


def artifacts():
    folder = Path(os.environ.get("BOARD_ARTIFACTS") or SOURCE_ROOT / "build" / "artifacts")
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def test_the_page_sets_the_board_draws_both_channels_and_survives_a_lost_board(browser):
    board_port = free_port()
    with server_sim_on(board_port) as sim, running_console(board_port) as url:
        browser.get(url + "/")
        link = browser.find_element(By.ID, "link")
        wait_for(lambda: link.text == "connected", "the board to be connected")

        Select(browser.find_element(By.ID, "set-sample_clock")).select_by_value("48000")
        Select(browser.find_element(By.ID, "set-tgt_clock")).select_by_value("24000")
        for name, value in (("sample_length", "8192"), ("trigger_delay", "2048"),
                            ("channel0_gain", "50"), ("channel1_gain", "40")):
            field = browser.find_element(By.ID, f"set-{name}")
            field.clear()
            field.send_keys(value, Keys.ENTER)
        with Board("127.0.0.1", board_port) as board:
            def settings():
                try:
                    c = board.get_configuration()
                except RequestRefused:   # "Invalid clock" until both clocks are set
                    return None
                return (c.osc_clock_value, c.tgt_clock_value, c.sample_length, c.sample_delay,
                        c.channel0_gain, c.channel1_gain)
            wait_for(lambda: settings() == (48000, 24000, 8192, 2048, 50, 40),
                     "the board to hold the settings made on the page")

            gain = browser.find_element(By.ID, "set-channel1_gain")
            gain.clear()
            gain.send_keys("101", Keys.ENTER)
            error = browser.find_element(By.ID, "err-channel1_gain")
            assert error.text == "CH1 gain: 101 is outside 0 to 100"
            assert "bad" in gain.get_attribute("class")
            assert board.get_configuration().channel1_gain == 40

        browser.find_element(By.ID, "force").click()
        wait_for(lambda: browser.execute_script(
            "return consoleStats.frames > 0 && consoleStats.lastLength === 8192"),
            "a capture drawn")
        ch0_pixels, ch1_pixels = browser.execute_script(COUNT_CHANNEL_PIXELS)
        assert ch0_pixels > 300 and ch1_pixels > 300, (ch0_pixels, ch1_pixels)
        assert "8192 samples at 48 MHz" in browser.find_element(By.ID, "capture-info").text
        assert browser.find_element(By.ID, "get-npy").get_attribute("href").endswith(".npy")
        wait_for(lambda: browser.find_element(By.ID, "panel-lines").text.startswith("Tgt:"),
                 "the panel's lines")
        browser.save_screenshot(str(artifacts() / "console.png"))

        sim.terminate()
        sim.wait(timeout=10)
        wait_for(lambda: link.text.startswith("board not reachable"), "the lost board shown")
        assert browser.execute_script("return consoleStats.frames") >= 1
        with server_sim_on(board_port):
            wait_for(lambda: link.text == "connected", "the board found again")
