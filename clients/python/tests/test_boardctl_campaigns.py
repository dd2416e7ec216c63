"""boardctl campaigns that keep what they took: interrupted by SIGINT, SIGTERM or SIGKILL, the
files hold exactly the captures recorded and --resume goes on; existing files are refused
unless --overwrite or --resume; nothing is sent before every value is checked, nor when the
files to go on with belong to another campaign."""

import json
import os
import signal
import subprocess
import time

import numpy as np
import pytest

from board_client import load_campaign

DEADLINE = 60.0
# Captures long enough that a campaign of them is still running when it is stopped.
LONG = ["--length", "65536", "--force"]


def command(boardctl, port, *args):
    return [boardctl, "--host", "127.0.0.1", "--port", str(port), *args]


def run(boardctl, port, *args):
    return subprocess.run(command(boardctl, port, *args), capture_output=True, text=True,
                          timeout=DEADLINE)


def header_rows(path):
    """The rows the .npy header counts (0 while the file has no header yet)."""
    try:
        with open(path, "rb") as file:
            head = file.read(256)
    except FileNotFoundError:
        return 0
    at = head.find(b"'shape': (")
    if at < 0:
        return 0
    return int(head[at + 10:].split(b",")[0])


def start_campaign(boardctl, port, tmp_path, count, *extra):
    """A campaign of `count` long captures to tmp_path/long, once its files count two rows."""
    process = subprocess.Popen(
        command(boardctl, port, "capture", "--count", str(count), *LONG, "-o",
                str(tmp_path / "long"), *extra),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + DEADLINE
    while header_rows(tmp_path / "long.npy") < 2:
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline, "the campaign recorded nothing"
        time.sleep(0.02)
    return process


def hidden_files(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith("."))


@pytest.fixture
def clocked(board):
    board.osc_set_sample_clock(48000)
    board.tgt_set_clock_value(24000)
    return board


@pytest.mark.parametrize("stop, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_stopped_campaign_keeps_exactly_its_captures_and_resumes(
    boardctl, server_sim, clocked, tmp_path, stop, status
):
    process = start_campaign(boardctl, server_sim, tmp_path, 400)
    process.send_signal(stop)
    out, err = process.communicate(timeout=DEADLINE)
    assert process.returncode == status, err
    assert out == ""
    assert err.count("\n") == 1, err
    assert "interrupted by SIG" in err and "of 400 captures recorded in" in err
    assert "--resume goes on" in err

    traces = np.load(tmp_path / "long.npy")
    meta = json.loads((tmp_path / "long.json").read_text())
    recorded = traces.shape[0]
    assert 2 <= recorded < 400
    assert traces.shape[1:] == (2, 65536)
    assert meta["completed"] == recorded and meta["count"] == 400
    assert f"{recorded} of 400 captures recorded" in err
    assert meta["runs"][-1]["outcome"].startswith("stopped: interrupted by SIG")
    assert os.path.getsize(tmp_path / "long.npy") == 128 + traces.nbytes
    assert hidden_files(tmp_path) == []
    assert load_campaign(tmp_path / "long").traces.shape == traces.shape
    kept = np.array(traces)

    # Without --resume or --overwrite the files are refused, and stay as they are.
    again = run(boardctl, server_sim, "capture", "--count", "400", *LONG, "-o",
                str(tmp_path / "long"))
    assert again.returncode == 2
    assert "long.npy exists: give --overwrite to replace it, or --resume" in again.stderr
    assert np.load(tmp_path / "long.npy").shape[0] == recorded

    resumed = run(boardctl, server_sim, "--json", "capture", "--count", "400", *LONG, "-o",
                  str(tmp_path / "long"), "--resume")
    assert resumed.returncode == 0, resumed.stderr
    summary = json.loads(resumed.stdout)
    assert (summary["first"], summary["completed"]) == (recorded, 400)
    traces = np.load(tmp_path / "long.npy")
    assert traces.shape == (400, 2, 65536)
    assert np.array_equal(traces[:recorded], kept)
    meta = json.loads((tmp_path / "long.json").read_text())
    assert meta["completed"] == 400
    assert [(r["first"], r["recorded"], r["outcome"]) for r in meta["runs"]][-1] == \
        (recorded, 400, "complete")
    assert hidden_files(tmp_path) == []


def test_after_sigkill_the_next_run_removes_stale_temporaries_and_goes_on(
    boardctl, server_sim, clocked, tmp_path
):
    process = start_campaign(boardctl, server_sim, tmp_path, 300)
    process.kill()
    process.wait(timeout=DEADLINE)
    recorded = header_rows(tmp_path / "long.npy")
    assert np.load(tmp_path / "long.npy").shape[0] == recorded >= 2

    # What a killed run leaves behind, and a temporary of a process that still runs.
    gone = subprocess.run(["true"])
    finished = subprocess.Popen(["true"])
    finished.wait()
    stale = tmp_path / f".long.json.{finished.pid}.Ab12Cd"
    stale.write_text("{")
    alive = tmp_path / f".long.npy.{os.getpid()}.Zz99Yy"
    alive.write_bytes(b"")
    assert gone.returncode == 0

    resumed = run(boardctl, server_sim, "capture", "--count", "300", *LONG, "-o",
                  str(tmp_path / "long"), "--resume")
    assert resumed.returncode == 0, resumed.stderr
    assert f"went on from capture {recorded}" in resumed.stdout
    assert np.load(tmp_path / "long.npy").shape == (300, 2, 65536)
    assert not stale.exists()
    assert alive.exists()


def test_existing_files_are_refused_unless_overwrite(boardctl, server_sim, clocked, tmp_path):
    first = run(boardctl, server_sim, "capture", "--length", "1024", "--force", "-o",
                str(tmp_path / "run"))
    assert first.returncode == 0, first.stderr
    before = (tmp_path / "run.npy").read_bytes()
    for args in (["-o", str(tmp_path / "run")],
                 ["--format", "csv", "-o", str(tmp_path / "run.npy")],
                 ["--svg", str(tmp_path / "run.json"), "-o", str(tmp_path / "other")]):
        refused = run(boardctl, server_sim, "capture", "--length", "2048", "--force", *args)
        assert refused.returncode == 2, (args, refused.stderr)
        assert "exists: give --overwrite to replace it" in refused.stderr
    assert (tmp_path / "run.npy").read_bytes() == before
    assert not (tmp_path / "other.npy").exists()

    replaced = run(boardctl, server_sim, "capture", "--length", "2048", "--force", "-o",
                   str(tmp_path / "run"), "--overwrite")
    assert replaced.returncode == 0, replaced.stderr
    assert np.load(tmp_path / "run.npy").shape == (1, 2, 2048)
    assert json.loads((tmp_path / "run.json").read_text())["samples"] == 2048
    assert hidden_files(tmp_path) == []


def test_every_value_is_checked_before_anything_is_sent(boardctl, server_sim, clocked, tmp_path):
    clocked.osc_set_sample_length(1024)
    for args, said in ((["--length", "2048", "--gain0", "150"],
                        "--gain0: expected a gain in percent, 0 to 100"),
                       (["--length", "2048", "--edge", "upp"], "did you mean 'up'?"),
                       (["--length", "2048", "--source", "4"], "none, a, b or p")):
        result = run(boardctl, server_sim, "capture", *args, "-o", str(tmp_path / "x"))
        assert result.returncode == 2, result.stderr
        assert said in result.stderr
        assert clocked.get_configuration().sample_length == 1024
    assert os.listdir(tmp_path) == []


def cut_to(path, rows):
    """The campaign at `path` as a run stopped after `rows` captures leaves it."""
    traces = path.with_suffix(".npy")
    head = bytearray(traces.read_bytes()[:128])
    at = head.index(b"'shape': (") + 10
    end = head.index(b",", at)
    digits = str(rows).encode()
    head[at:end] = digits
    head[-1:-1] = b" " * (end - at - len(digits))
    with open(traces, "r+b") as file:
        file.write(bytes(head))
        file.truncate(128 + rows * int(np.prod(np.load(traces, mmap_mode="r").shape[1:])) * 2)
    meta = json.loads(path.with_suffix(".json").read_text())
    meta["completed"] = rows
    path.with_suffix(".json").write_text(json.dumps(meta))


def test_resuming_another_campaign_is_refused_before_anything_is_sent(
    boardctl, server_sim, clocked, tmp_path
):
    clocked.osc_set_trigger_edge_level(0)
    settings = ["--length", "1024", "--delay", "100", "--gain0", "50", "--force"]
    target = ["-o", str(tmp_path / "c")]
    first = run(boardctl, server_sim, "capture", "--count", "3", *settings, *target)
    assert first.returncode == 0, first.stderr
    cut_to(tmp_path / "c", 1)
    kept = np.array(np.load(tmp_path / "c.npy"))
    assert kept.shape == (1, 2, 1024)

    clocked.osc_set_sample_length(4096)
    clocked.osc_set_channel_gain(0, 20)
    refusals = [
        # Other values given than recorded: refused before connecting.
        (["--count", "3", "--length", "2048", "--delay", "100", "--gain0", "50", "--force"],
         "--length 2048 gives 2048 samples, recorded 1024"),
        (["--count", "5", *settings], "count is 5, recorded 3"),
        (["--count", "3", "--channels", "1", *settings], "channels is [1], recorded [0, 1]"),
        (["--count", "3", *settings, "--stimulus", "uart", "--stimulus-hex", "41"],
         'the stimulus (bus, longest, answer) is ["uart", 1, 0], recorded none'),
    ]
    for args, said in refusals:
        refused = run(boardctl, server_sim, "capture", *args, *target, "--resume")
        assert refused.returncode == 4, refused.stderr
        assert said in refused.stderr
        assert "(nothing was sent to the board)" in refused.stderr

    # The board set up otherwise than recorded, in a setting the command does not give.
    clocked.osc_set_trigger_edge_level(-500)
    refused = run(boardctl, server_sim, "capture", "--count", "3", *settings, *target, "--resume")
    assert refused.returncode == 4, refused.stderr
    assert "the board's trigger_edge_level is -500, recorded 0" in refused.stderr
    configuration = clocked.get_configuration()
    assert (configuration.sample_length, configuration.channel0_gain) == (4096, 20)
    assert np.array_equal(np.load(tmp_path / "c.npy"), kept)

    clocked.osc_set_trigger_edge_level(0)
    resumed = run(boardctl, server_sim, "capture", "--count", "3", *settings, *target,
                  "--resume")
    assert resumed.returncode == 0, resumed.stderr
    traces = np.load(tmp_path / "c.npy")
    assert traces.shape == (3, 2, 1024)
    assert np.array_equal(traces[:1], kept)
    done = run(boardctl, server_sim, "capture", "--count", "3", *settings, *target, "--resume")
    assert done.returncode == 0 and "all 3 captures are recorded already" in done.stdout
