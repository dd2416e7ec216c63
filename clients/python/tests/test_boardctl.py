"""boardctl's files, pipes and JSON read back with numpy, the standard library and the Python client."""

import csv
import json
import os
import pty
import re
import struct
import subprocess
import xml.etree.ElementTree as ElementTree

import numpy as np
import pytest

SVG = "{http://www.w3.org/2000/svg}"
IO_FIELDS = ["status", "stimulus_len", "stimulus", "answer_len", "answer"]
TIMEOUT = 0x0002


def command(boardctl, port, *args):
    return [boardctl, "--host", "127.0.0.1", "--port", str(port), *args]


def run(boardctl, port, *args):
    return subprocess.run(command(boardctl, port, *args), capture_output=True, text=True, timeout=60)


def values(wave):
    if isinstance(wave, bytes):
        return list(struct.unpack(f"<{len(wave) // 2}h", wave))
    return list(np.asarray(wave).tolist())


@pytest.fixture
def clocked(board):
    """A board whose clocks hold frequencies of the table, so it reports its settings."""
    board.osc_set_sample_clock(48000)
    board.tgt_set_clock_value(24000)
    return board


def test_capture_writes_a_csv_of_the_read_out_and_an_svg_that_parses(
    boardctl, server_sim, clocked, tmp_path
):
    csv_path, svg_path = tmp_path / "capture.csv", tmp_path / "capture.svg"
    result = run(
        boardctl, server_sim, "capture", "--length", "2048", "--delay", "300", "--gain0", "70",
        "--gain1", "40", "--force", "--block", "700", "--format", "csv", "--output",
        str(csv_path), "--svg", str(svg_path),
    )
    assert result.returncode == 0, result.stderr

    with csv_path.open(newline="") as file:
        rows = list(csv.reader(file))
    assert rows[0] == ["sample", "ch0", "ch1"]
    assert [int(row[0]) for row in rows[1:]] == list(range(2048))
    assert [int(row[1]) for row in rows[1:]] == values(clocked.osc_get_channel_wave(0, 0, 2048))
    assert [int(row[2]) for row in rows[1:]] == values(clocked.osc_get_channel_wave(1, 0, 2048))

    root = ElementTree.parse(svg_path).getroot()
    assert root.tag == f"{SVG}svg"
    polylines = root.findall(f"{SVG}polyline")
    assert len(polylines) == 2
    assert all(len(line.get("points").split()) >= 960 for line in polylines)
    texts = [text.text for text in root.iter(f"{SVG}text")]
    assert any(text.startswith("2048 samples, delay 300") for text in texts)
    assert {"CH0", "CH1", "sample"} <= set(texts)


def test_campaign_to_npy_holds_single_captures_and_the_boards_settings(
    boardctl, server_sim, clocked, tmp_path
):
    # The board's sample length applies: capture sets none unless asked.
    clocked.osc_set_sample_length(3000)
    single = run(boardctl, server_sim, "capture", "--gain0", "60", "--gain1", "30", "--output",
                 str(tmp_path / "single"))
    assert single.returncode == 0, single.stderr
    result = run(boardctl, server_sim, "--json", "capture", "--count", "3", "--block", "1000",
                 "--output", str(tmp_path / "run.npy"))
    assert result.returncode == 0, result.stderr
    summary = json.loads(result.stdout)
    assert summary["files"] == [str(tmp_path / "run.npy"), str(tmp_path / "run.json")]

    samples = np.load(tmp_path / "run.npy")
    assert samples.dtype == np.dtype("<i2")
    assert samples.shape == (3, 2, 3072)
    assert samples.flags.c_contiguous
    for capture in samples:
        assert np.array_equal(capture, np.load(tmp_path / "single.npy")[0])
    assert np.array_equal(samples[2, 0], np.asarray(clocked.osc_get_channel_wave(0, 0, 3072)))
    assert np.array_equal(samples[2, 1], np.asarray(clocked.osc_get_channel_wave(1, 0, 3072)))
    assert samples.any()
    assert not (tmp_path / "run.io.npy").exists()

    description = json.loads((tmp_path / "run.json").read_text())
    assert {key: description[key] for key in ["format", "count", "completed", "channels",
                                              "samples", "stimulus"]} == {
        "format": 2, "count": 3, "completed": 3, "channels": [0, 1], "samples": 3072,
        "stimulus": None,
    }
    assert description["settings"] == json.loads(run(boardctl, server_sim, "--json",
                                                      "get-configuration").stdout)
    assert description["settings"]["channel0_gain"] == 60
    assert description["started"] <= description["updated"]


def test_one_channel_to_npy(boardctl, server_sim, clocked, tmp_path):
    result = run(boardctl, server_sim, "capture", "--length", "1024", "--count", "2",
                 "--channels", "1", "-o", str(tmp_path / "ch1"))
    assert result.returncode == 0, result.stderr
    samples = np.load(tmp_path / "ch1.npy")
    assert samples.shape == (2, 1, 1024)
    assert np.array_equal(samples[1, 0], np.asarray(clocked.osc_get_channel_wave(1, 0, 1024)))
    assert json.loads((tmp_path / "ch1.json").read_text())["channels"] == [1]


def test_uart_stimuli_and_their_answers_are_recorded(boardctl, server_sim, clocked, tmp_path):
    # The simulated UART loops every byte back; bytes beyond the answer length are not part of
    # the next answer.
    stimuli = tmp_path / "stimuli.txt"
    stimuli.write_text("# one stimulus per line\n41 42 43 44\n\n6162\n")
    result = run(boardctl, server_sim, "capture", "--length", "1024", "--count", "3",
                 "--stimulus", "uart", "--stimulus-file", str(stimuli), "--answer-len", "2",
                 "-o", str(tmp_path / "uart"))
    assert result.returncode == 0, result.stderr
    assert "stimulus answers received: 3 of 3" in result.stdout

    records = np.load(tmp_path / "uart.io.npy")
    assert records.shape == (3,)
    assert records.dtype == np.dtype([("status", "<u2"), ("stimulus_len", "<u4"),
                                      ("stimulus", "u1", (4,)), ("answer_len", "<u4"),
                                      ("answer", "u1", (2,))])
    assert records["status"].tolist() == [0, 0, 0]
    assert records["stimulus_len"].tolist() == [4, 2, 4]
    assert records["stimulus"].tolist() == [list(b"ABCD"), list(b"ab\0\0"), list(b"ABCD")]
    assert records["answer_len"].tolist() == [2, 2, 2]
    assert records["answer"].tolist() == [list(b"AB"), list(b"ab"), list(b"AB")]
    assert np.load(tmp_path / "uart.npy").shape == (3, 2, 1024)
    assert json.loads((tmp_path / "uart.json").read_text())["stimulus"] == {
        "bus": "uart", "stimulus_length": 4, "answer_length": 2, "rx_len": 2,
        "timeout_ms": 1000, "trigger": False,
    }


def test_an_answer_that_times_out_is_recorded_with_its_status(
    boardctl, server_sim, clocked, tmp_path
):
    result = run(boardctl, server_sim, "capture", "--length", "1024", "--count", "2",
                 "--stimulus", "uart", "--stimulus-hex", "41 42", "--answer-len", "5",
                 "--answer-timeout", "20", "-o", str(tmp_path / "late"))
    assert result.returncode == 0, result.stderr
    records = np.load(tmp_path / "late.io.npy")
    assert records["status"].tolist() == [TIMEOUT, TIMEOUT]
    assert records["answer_len"].tolist() == [0, 0]
    assert not records["answer"].any()
    assert records["stimulus"].tolist() == [list(b"AB")] * 2


@pytest.mark.parametrize("bus, stimulus, answer", [
    ("spi", "9f", [0xEF, 0x40, 0x18]),
    ("i2c", "00", [0xFF, 0xFF, 0xFF]),
])
def test_spi_and_i2c_stimuli(boardctl, server_sim, clocked, tmp_path, bus, stimulus, answer):
    # SPI: the simulated flash answers its identity. I2C: nothing answers at address 0x51,
    # so the bus reads as idle-high.
    clocked.i2c_config(0x51, 0)
    result = run(boardctl, server_sim, "capture", "--length", "1024", "--stimulus", bus,
                 "--stimulus-hex", stimulus, "--answer-len", "3", "-o", str(tmp_path / bus))
    assert result.returncode == 0, result.stderr
    records = np.load(tmp_path / f"{bus}.io.npy")
    assert records["status"].tolist() == [0]
    assert records["answer"].tolist() == [answer]


def test_raw_format_streams_capture_after_capture_channel_after_channel(
    boardctl, server_sim, clocked, tmp_path
):
    result = subprocess.run(
        command(boardctl, server_sim, "capture", "--length", "2048", "--count", "2", "--gain0",
                "80", "--format", "raw", "--block", "1500"),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    samples = np.frombuffer(result.stdout, dtype="<i2")
    assert samples.size == 2 * 2 * 2048
    channels = [np.asarray(clocked.osc_get_channel_wave(c, 0, 2048)) for c in (0, 1)]
    assert np.array_equal(samples.reshape(2, 2, 2048), np.stack([channels, channels]))

    # With a plot beside them, standard output still carries the samples alone.
    plotted = subprocess.run(
        command(boardctl, server_sim, "capture", "--format", "raw", "--channels", "1", "--svg",
                str(tmp_path / "raw.svg")),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
    )
    assert plotted.returncode == 0, plotted.stderr
    assert np.array_equal(np.frombuffer(plotted.stdout, dtype="<i2"), channels[1])
    assert ElementTree.parse(tmp_path / "raw.svg").getroot().tag == f"{SVG}svg"


def test_progress_goes_to_standard_error_only_on_a_terminal(boardctl, server_sim, clocked):
    main, terminal = pty.openpty()
    try:
        process = subprocess.run(
            command(boardctl, server_sim, "capture", "--length", "1024", "--format", "raw"),
            stdout=subprocess.DEVNULL, stderr=terminal, timeout=60,
        )
        os.close(terminal)
        terminal = -1
        shown = b""
        while True:
            try:
                part = os.read(main, 4096)
            except OSError:
                break
            if not part:
                break
            shown += part
    finally:
        os.close(main)
        if terminal >= 0:
            os.close(terminal)
    assert process.returncode == 0
    assert b"capture 1 of 1: 100% of 0.0 MiB" in shown


def test_json_output_matches_the_python_client(boardctl, server_sim, clocked):
    assert run(boardctl, server_sim, "osc-set-trigger-edge-level", "--", "-1234").returncode == 0
    result = run(boardctl, server_sim, "--json", "get-configuration")
    assert result.returncode == 0, result.stderr
    reported = json.loads(result.stdout)
    configuration = clocked.get_configuration()
    assert reported["trigger_edge_level"] == -1234 == configuration.trigger_edge_level
    assert reported["spi_config"]["psc"] == configuration.spi_config.psc
    assert reported["sample_length"] == configuration.sample_length


def test_refused_request_prints_status_text_and_accepted_values_on_stderr(boardctl, server_sim):
    result = run(boardctl, server_sim, "osc-set-channel-gain", "0", "101")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == (
        "boardctl: osc-set-channel-gain: refused: status 0x8000: Setting osc gain 101 on channel 0"
        " (the gain is a percentage, 0 to 100)\n"
    )
    # With --json, the refusal is a JSON object on standard error, standard output stays empty.
    result = run(boardctl, server_sim, "--json", "osc-set-channel-gain", "0", "101")
    assert result.returncode == 1
    assert result.stdout == ""
    assert json.loads(result.stderr) == {
        "error": "refused", "status": 0x8000, "text": "Setting osc gain 101 on channel 0",
        "hint": "the gain is a percentage, 0 to 100",
    }


@pytest.mark.parametrize("words, offered", [
    (["boardctl", "osc-set-sample-cl"], ["osc-set-sample-clock", "osc-set-sample-clock-phase"]),
    (["boardctl", "--port", "9761", "capture", "--cou"], ["--count"]),
    (["boardctl", "capture", "--stimulus", ""], ["uart", "spi", "i2c"]),
    (["boardctl", "i2c-transceive", "--le"], ["--lens"]),
    # Values of arguments: the panel's words, the clock table, log levels, switches.
    (["boardctl", "osc-set-trigger-edge", ""], ["up", "down", "either"]),
    (["boardctl", "osc-set-trigger-source", ""], ["none", "a", "b", "p"]),
    (["boardctl", "--host", "127.0.0.1", "tgt-set-clock-value", "2"], ["24000"]),
    (["boardctl", "set-log-level", "w"], ["warn"]),
    (["boardctl", "uart-enable", ""], ["on", "off"]),
    (["boardctl", "capture", "--edge", ""], ["up", "down", "either"]),
    (["boardctl", "capture", "--source", "n"], ["none"]),
    # Each option once, though a command's own options and the global ones share --help.
    (["boardctl", "get-configuration", "--h"], ["--help", "--host"]),
])
def test_bash_completion_offers_commands_options_and_values(boardctl, tmp_path, words, offered):
    script = tmp_path / "boardctl.bash"
    printed = subprocess.run([boardctl, "--bash-completion"], capture_output=True, text=True,
                             timeout=60)
    assert printed.returncode == 0, printed.stderr
    script.write_text(printed.stdout)
    completed = subprocess.run(
        ["bash", "-c", '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _boardctl; '
         'printf "%s\\n" "${COMPREPLY[@]}"', "completion", str(script), *words],
        capture_output=True, text=True, timeout=60,
    )
    assert completed.returncode == 0, completed.stderr
    assert sorted(completed.stdout.split()) == sorted(offered)


def test_man_page_describes_every_command(boardctl):
    manual = subprocess.run([boardctl, "--man-page"], capture_output=True, text=True, timeout=60)
    help_text = subprocess.run([boardctl, "--help"], capture_output=True, text=True, timeout=60)
    assert manual.returncode == 0 and help_text.returncode == 0
    assert manual.stdout.startswith(".TH BOARDCTL 1 ")
    commands = re.findall(r"^  ([a-z][a-z0-9-]*)  ", help_text.stdout, re.MULTILINE)
    assert len(commands) > 40 and "capture" in commands and "i2c-transceive" in commands
    for name in commands:
        assert f"\\fB{name.replace('-', chr(92) + '-')}\\fR" in manual.stdout, name
    for section in ["ENVIRONMENT", '"EXIT STATUS"', "EXAMPLES"]:
        assert f".SH {section}\n" in manual.stdout
