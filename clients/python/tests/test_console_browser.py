"""board-console in a real browser: Debian's headless Chromium driven through chromedriver.

The screenshots of the page are kept as artifacts of the run: console.png, console-420.png and
console-1280.png in $BOARD_ARTIFACTS, or in build/artifacts of the source tree.
"""

import io
import os
import re
import shutil
import time
import urllib.request
from pathlib import Path

import numpy as np
import pytest

from board_client import Board, RequestRefused
from conftest import SOURCE_ROOT, free_port
from console_process import running_console, server_sim_on

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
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


def window(driver, width, height=800):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1,
                            "mobile": False})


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
    window(driver, 1280)
    try:
        yield driver
    finally:
        driver.quit()


def type_into(field, text):
    """Replaces what a box holds, as a person does: select all, type, Enter."""
    field.click()
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(text, Keys.ENTER)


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
            type_into(browser.find_element(By.ID, f"set-{name}"), value)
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
            type_into(gain, "101")
            error = browser.find_element(By.ID, "err-channel1_gain")
            assert error.text == "CH1 gain: 101 is outside 0 to 100"
            assert "bad" in gain.get_attribute("class")
            assert board.get_configuration().channel1_gain == 40
            # The refused value does not stay: the box shows the board's value again.
            assert gain.get_attribute("value") == "40"
            # Units once: the clock's choices carry theirs.
            row = browser.find_element(By.ID, "set-sample_clock").find_element(By.XPATH, "./..")
            assert row.text.count("MHz") >= 1 and "kHz" not in row.text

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
        stale = "return [...document.querySelectorAll('#group-osc .row.stale')].length"
        with server_sim_on(board_port):
            wait_for(lambda: link.text == "connected", "the board found again")
            # The board came back unprogrammed: what the controls show was read before it
            # went, and says so until the settings are read again.
            assert browser.execute_script(stale) > 5
            sample_length = browser.find_element(By.ID, "set-sample_length")
            assert "(stale)" in browser.execute_script(
                "return getComputedStyle(arguments[0].parentNode.parentNode.firstChild, "
                "'::after').content", sample_length)
            with Board("127.0.0.1", board_port) as board:
                board.osc_set_sample_clock(48000)
                board.tgt_set_clock_value(24000)
                wait_for(lambda: browser.execute_script(stale) == 0, "the settings read again")
                assert sample_length.get_attribute("value") == \
                    str(board.get_configuration().sample_length)


# Geometry of the page: sideways scrolling, the plot's box, where the settings are, and any
# button whose text does not fit.
LAYOUT = """
const box = (id) => document.getElementById(id).getBoundingClientRect();
const clipped = [...document.querySelectorAll("button, .button")]
  .filter((b) => b.offsetParent !== null &&
          (b.scrollWidth > b.clientWidth + 1 || b.getBoundingClientRect().right > innerWidth + 0.5))
  .map((b) => b.id || b.textContent);
const plot = box("plot");
const settings = document.querySelector("aside").getBoundingClientRect();
return {
  scroll: document.documentElement.scrollWidth - innerWidth,
  plot: [plot.width, plot.height],
  plotBottom: box("plot-box").bottom, plotRight: box("plot-box").right,
  settingsTop: settings.top, settingsLeft: settings.left, settingsRight: settings.right,
  clipped,
};
"""


@pytest.mark.parametrize("width", [420, 1280])
def test_the_page_fits_narrow_and_wide_windows(browser, width):
    board_port = free_port()
    with server_sim_on(board_port), running_console(board_port) as url:
        with Board("127.0.0.1", board_port) as board:
            board.osc_set_sample_clock(48000)
            board.tgt_set_clock_value(24000)
            board.osc_set_sample_length(4096)
            board.osc_set_channel_gain(0, 50)
            board.osc_set_channel_gain(1, 40)
        window(browser, width, 900)
        browser.get(url + "/")
        wait_for(lambda: browser.find_element(By.ID, "link").text == "connected", "connected")
        browser.find_element(By.ID, "force").click()
        wait_for(lambda: browser.execute_script("return consoleStats.frames > 0"), "a capture")
        layout = browser.execute_script(LAYOUT)
        browser.save_screenshot(str(artifacts() / f"console-{width}.png"))
        assert layout["scroll"] <= 0, layout
        assert layout["clipped"] == [], layout
        plot_width, plot_height = layout["plot"]
        assert plot_height >= 200 and plot_width >= width * 0.6, layout
        if width < 900:
            # Controls stack under the scope.
            assert layout["settingsTop"] >= layout["plotBottom"], layout
            assert layout["settingsRight"] <= width, layout
        else:
            assert layout["settingsLeft"] >= layout["plotRight"], layout
        ch0_pixels, ch1_pixels = browser.execute_script(COUNT_CHANNEL_PIXELS)
        assert ch0_pixels > 100 and ch1_pixels > 100, (ch0_pixels, ch1_pixels)


CALIBRATION = """# volts per count
channel,gain,volts_per_count
0,0,0.002
0,100,0.001
1,40,0.0005
"""


def test_volts_cursors_and_measurements(browser, tmp_path):
    table = tmp_path / "calibration.csv"
    table.write_text(CALIBRATION)
    board_port = free_port()
    with server_sim_on(board_port), running_console(board_port, "--calibration",
                                                     str(table)) as url:
        with Board("127.0.0.1", board_port) as board:
            board.osc_set_sample_clock(48000)
            board.tgt_set_clock_value(24000)
            board.osc_set_sample_length(4096)
            board.osc_set_trigger_delay(0)
            board.osc_set_channel_gain(0, 50)
            board.osc_set_channel_gain(1, 40)
            gains = board.get_configuration()
        browser.get(url + "/")
        wait_for(lambda: browser.find_element(By.ID, "link").text == "connected", "connected")
        assert "CH0, CH1" in browser.find_element(By.ID, "calibration-info").text
        browser.find_element(By.ID, "force").click()
        wait_for(lambda: browser.execute_script("return consoleStats.frames > 0"), "a capture")
        wait_for(lambda: browser.execute_script("return consoleStats.units") == "V", "volts")
        href = browser.find_element(By.ID, "get-npy").get_attribute("href")
        with urllib.request.urlopen(href) as answer:
            ch0, ch1 = np.load(io.BytesIO(answer.read()))
        # Volts per count at the gains the board reports: CH0 between the table's 0 and 100 %.
        scale0 = 0.002 + (0.001 - 0.002) * gains.channel0_gain / 100
        scale1 = 0.0005 if gains.channel1_gain == 40 else None
        assert scale1 is not None
        rows = {c: browser.find_element(By.ID, f"measure-ch{c}").text.split() for c in (0, 1)}
        volts0 = ch0.astype(float) * scale0
        expected = [volts0.min(), volts0.max(), volts0.mean(), np.sqrt((volts0 ** 2).mean())]
        shown = browser.execute_script("return scope.measurements()")
        assert [round(v, 9) for v in (shown[0]["min"], shown[0]["max"])] == \
            [round(v, 9) for v in expected[:2]]
        assert shown[0]["mean"] == pytest.approx(expected[2], rel=1e-9, abs=1e-12)
        assert shown[0]["rms"] == pytest.approx(expected[3], rel=1e-9)
        assert shown[1]["max"] == pytest.approx(ch1.max() * scale1, rel=1e-9)
        assert rows[0][0] == "CH0" and rows[0][2] in ("mV", "V"), rows
        # Channel 0 of the simulated board is a sine of 1024 samples per period, channel 1 a
        # triangle of 256: at 48 MHz, 46875 Hz and 187500 Hz.
        assert shown[0]["frequency"] == pytest.approx(48e6 / 1024, rel=1e-3)
        assert shown[1]["frequency"] == pytest.approx(48e6 / 256, rel=1e-3)

        # Two cursors: A then B by clicks, their time and value differences.
        canvas = browser.find_element(By.ID, "plot")
        width = canvas.size["width"]
        for x in (-width // 4, width // 4):
            ActionChains(browser).move_to_element_with_offset(canvas, x, 0).click().perform()
        a, b = browser.execute_script("return scope.cursors")
        assert a is not None and b is not None and b > a
        readout = browser.find_element(By.ID, "cursor-info").text
        shown_dt = re.search(r"Δt = (-?[\d.]+) (s|ms|µs|ns)", readout)
        assert shown_dt, readout
        unit = {"s": 1, "ms": 1e-3, "µs": 1e-6, "ns": 1e-9}[shown_dt[2]]
        assert float(shown_dt[1]) * unit == pytest.approx((b - a) / 48e6, rel=1e-3)
        delta = (int(ch0[b]) - int(ch0[a])) * scale0
        assert f"ΔCH0 {delta * 1e3:.3f} mV" in readout or f"ΔCH0 {delta:.3f} V" in readout, \
            readout
        browser.save_screenshot(str(artifacts() / "console-volts.png"))

        # A table the page gives that is wrong is refused with its line and field, and the
        # table in use stays.
        bad = tmp_path / "bad.csv"
        bad.write_text("channel,gain,volts_per_count\n0,,0.001\n")
        browser.find_element(By.ID, "calibration-file").send_keys(str(bad))
        error = browser.find_element(By.ID, "calibration-error")
        wait_for(lambda: error.text, "the refusal")
        assert error.text == "calibration: line 2: field 'gain' is missing"
        assert "CH0, CH1" in browser.find_element(By.ID, "calibration-info").text
