"""boardctl's files and JSON read back with the standard library and the Python client."""

import csv
import json
import struct
import subprocess
import xml.etree.ElementTree as ElementTree

SVG = "{http://www.w3.org/2000/svg}"


def run(boardctl, port, *args):
    return subprocess.run(
        [boardctl, "--port", str(port), *args], capture_output=True, text=True, timeout=60
    )


def values(wave):
    if isinstance(wave, bytes):
        return list(struct.unpack(f"<{len(wave) // 2}h", wave))
    return wave.tolist()


def test_capture_writes_a_csv_of_the_read_out_and_an_svg_that_parses(
    boardctl, server_sim, board, tmp_path
):
    board.osc_set_sample_clock(48000)
    board.tgt_set_clock_value(24000)
    csv_path, svg_path = tmp_path / "capture.csv", tmp_path / "capture.svg"
    result = run(
        boardctl, server_sim, "capture", "--length", "2048", "--delay", "300", "--gain0", "70",
        "--gain1", "40", "--force", "--block", "700", "--csv", str(csv_path), "--svg", str(svg_path),
    )
    assert result.returncode == 0, result.stderr

    with csv_path.open(newline="") as file:
        rows = list(csv.reader(file))
    assert rows[0] == ["sample", "ch0", "ch1"]
    assert [int(row[0]) for row in rows[1:]] == list(range(2048))
    assert [int(row[1]) for row in rows[1:]] == values(board.osc_get_channel_wave(0, 0, 2048))
    assert [int(row[2]) for row in rows[1:]] == values(board.osc_get_channel_wave(1, 0, 2048))

    root = ElementTree.parse(svg_path).getroot()
    assert root.tag == f"{SVG}svg"
    polylines = root.findall(f"{SVG}polyline")
    assert len(polylines) == 2
    assert all(len(line.get("points").split()) >= 960 for line in polylines)
    texts = [text.text for text in root.iter(f"{SVG}text")]
    assert any(text.startswith("2048 samples, delay 300") for text in texts)
    assert {"CH0", "CH1", "sample"} <= set(texts)


def test_json_output_matches_the_python_client(boardctl, server_sim, board):
    board.osc_set_sample_clock(48000)
    board.tgt_set_clock_value(24000)
    assert run(boardctl, server_sim, "osc-set-trigger-edge-level", "--", "-1234").returncode == 0
    result = run(boardctl, server_sim, "--json", "get-configuration")
    assert result.returncode == 0, result.stderr
    reported = json.loads(result.stdout)
    configuration = board.get_configuration()
    assert reported["trigger_edge_level"] == -1234 == configuration.trigger_edge_level
    assert reported["spi_config"]["psc"] == configuration.spi_config.psc
    assert reported["sample_length"] == configuration.sample_length


def test_refused_request_prints_status_and_text_on_stderr(boardctl, server_sim):
    result = run(boardctl, server_sim, "--json", "osc-set-channel-gain", "0", "101")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == (
        "boardctl: osc-set-channel-gain: refused: status 0x8000: Setting osc gain 101 on channel 0\n"
    )
