"""A campaign's files hold exactly the captures recorded, however the campaign stops: Ctrl-C,
an exception, a full disk, SIGKILL; and resuming from each completes them. The store's
modes, and sidecars it must refuse.
"""

import json
import os
import signal
import struct
import subprocess
import sys
import time
from contextlib import contextmanager
from pathlib import Path

import numpy as np
import pytest

from board_client import (
    Board,
    CampaignError,
    CampaignStore,
    UartStimulus,
    io_dtype,
    load_campaign,
)
from conftest import CLIENT_ROOT

SETTINGS = dict(length=2048, sample_clock=48000, target_clock=24000, delay=100,
                gains=(50, 70), force=True, progress=False)
ROW_BYTES = 2 * 2048 * 2
CAMPAIGN = """
import struct, sys
from board_client import Board, UartStimulus
port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
stimulus = UartStimulus(lambda i: struct.pack(">Q", i * 0x0101010101 + 7), rx_len=8,
                        max_length=8)
with Board("127.0.0.1", port) as board:
    board.campaign(path, count, stimulus=stimulus, length=2048, sample_clock=48000,
                   target_clock=24000, delay=100, gains=(50, 70), force=True,
                   progress=False)
"""


def numbered(index):
    return struct.pack(">Q", index * 0x0101010101 + 7)


def uart(fail_at=None):
    def data(index):
        if index == fail_at:
            raise ValueError(f"no stimulus for capture {index}")
        return numbered(index)

    return UartStimulus(data, rx_len=8, max_length=8)


@pytest.fixture
def waves(board, tmp_path):
    """One capture with SETTINGS: shape (2, samples)."""
    board.campaign(tmp_path / "settings", 1, **SETTINGS)
    return np.stack(board.capture(force=True))


def header(path):
    """(rows the header counts, offset of the data) of an .npy file."""
    with open(path, "rb") as file:
        np.lib.format.read_magic(file)
        shape, _, _ = np.lib.format.read_array_header_1_0(file)
        return shape[0], file.tell()


def check_recorded(path, waves, completed=None):
    """The files hold the same rows, nothing beyond them, every row a capture with its own
    stimulus and answer; returns the number of rows."""
    traces = np.load(path.with_suffix(".npy"))
    io = np.load(path.with_suffix(".io.npy"))
    rows = len(traces)
    assert len(io) == rows
    if completed is not None:
        assert rows == completed
    for name, row_bytes in (("npy", ROW_BYTES), ("io.npy", io_dtype(8, 8).itemsize)):
        counted, offset = header(path.with_suffix(f".{name}"))
        assert os.path.getsize(path.with_suffix(f".{name}")) == offset + counted * row_bytes
    assert (traces == waves).all()
    assert [bytes(record["stimulus"]) for record in io] == [numbered(i) for i in range(rows)]
    assert (io["answer"] == io["stimulus"]).all() and not io["status"].any()
    return rows


def finish(board, path, count, waves, recorded):
    result = board.campaign(path, count, stimulus=uart(), resume=True, **SETTINGS)
    assert (result.completed, result.captured) == (count, count - recorded)
    check_recorded(path, waves, count)
    meta = load_campaign(path).meta
    assert meta["completed"] == count and meta["runs"][-1]["outcome"] == "complete"
    assert meta["runs"][-1]["first"] == recorded


@pytest.mark.parametrize("error", [ValueError, KeyboardInterrupt])
def test_an_exception_leaves_files_of_the_captures_before_it(board, tmp_path, waves, error):
    path = tmp_path / "run"
    stimulus = uart(fail_at=300)
    if error is KeyboardInterrupt:
        def interrupted(index):
            if index == 300:
                raise KeyboardInterrupt
            return numbered(index)
        stimulus = UartStimulus(interrupted, rx_len=8, max_length=8)
    with pytest.raises(error) as raised:
        board.campaign(path, 400, stimulus=stimulus, **SETTINGS)
    assert "300 of 400 captures are recorded in" in "".join(getattr(raised.value, "__notes__",
                                                                    []))
    check_recorded(path, waves, 300)
    meta = load_campaign(path).meta
    assert meta["completed"] == 300 and meta["runs"][0]["outcome"].startswith(
        f"stopped: {error.__name__}")
    finish(board, path, 400, waves, 300)


def start_campaign(port, path, count):
    return subprocess.Popen(
        [sys.executable, "-c", CAMPAIGN, str(port), str(path), str(count)],
        env={**os.environ, "PYTHONPATH": str(CLIENT_ROOT)},
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_for_rows(process, path, rows):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        assert process.poll() is None, process.communicate()
        if path.with_suffix(".npy").exists() and header(path.with_suffix(".npy"))[0] >= rows:
            return
        time.sleep(0.01)
    pytest.fail(f"the campaign did not record {rows} captures within 60 s")


@pytest.mark.parametrize("how", [signal.SIGINT, signal.SIGKILL])
def test_a_signalled_campaign_leaves_only_recorded_rows_and_resumes(server_sim, board,
                                                                    tmp_path, waves, how):
    path = tmp_path / "run"
    process = start_campaign(server_sim, path, 1200)
    try:
        wait_for_rows(process, path, 200)
        process.send_signal(how)
        _, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode != 0
    recorded = check_recorded(path, waves)
    assert 200 <= recorded < 1200
    meta = json.loads(path.with_suffix(".json").read_text())
    if how == signal.SIGINT:
        assert "KeyboardInterrupt" in stderr
        assert f"{recorded} of 1200 captures are recorded in" in stderr
        assert meta["completed"] == recorded
    else:
        # Killed: the sidecar may be behind the files by the captures of its last second.
        assert meta["completed"] <= recorded
        assert load_campaign(path).traces.shape == (recorded, 2, 2048)
    finish(board, path, 1200, waves, recorded)


@pytest.mark.parametrize("killed_between_headers", [False, True])
def test_rows_beyond_the_headers_after_a_kill_are_cut_on_resume(board, tmp_path, waves,
                                                                 killed_between_headers):
    """What a kill while rows are appended leaves: bytes of rows not counted, and (between
    the two headers) one file counting more rows than the other."""
    path = tmp_path / "run"
    with pytest.raises(ValueError):
        board.campaign(path, 10, stimulus=uart(fail_at=4), **SETTINGS)
    with open(path.with_suffix(".npy"), "ab") as traces:
        traces.write(b"\x01" * (ROW_BYTES + 100))
    if killed_between_headers:
        with open(path.with_suffix(".npy"), "r+b") as traces:
            counted, offset = header(path.with_suffix(".npy"))
            traces.seek(0)
            text = traces.read(offset).replace(b"(4, 2, 2048)", b"(5, 2, 2048)")
            traces.seek(0)
            traces.write(text)
    assert len(load_campaign(path).traces) == 4
    finish(board, path, 10, waves, 4)


@contextmanager
def small_filesystem(folder, options):
    if os.geteuid() != 0:
        pytest.skip("mounting a small filesystem needs root")
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(folder)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=False)


@pytest.mark.parametrize("options, full", [
    # Room for the first batches of traces only.
    ("size=3m,nr_inodes=16", "the traces"),
    # Room for the files but no inode for the sidecar's next version: every rewrite of the
    # sidecar fails, the one after the failure included.
    ("size=64m,nr_inodes=4", "the sidecar"),
])
def test_a_full_disk_ends_with_a_note_of_the_captures_recorded(server_sim, board, tmp_path,
                                                                waves, options, full):
    with small_filesystem(tmp_path / "small", options) as folder:
        path = folder / "run"
        with pytest.raises(OSError) as raised:
            board.campaign(path, 4000, stimulus=uart(), **SETTINGS)
        assert raised.value.errno == 28
        # Answers were still due: the connection was closed.
        assert not board.is_open
        recorded = check_recorded(path, waves)
        assert 0 < recorded < 4000
        notes = "".join(getattr(raised.value, "__notes__", []))
        assert f"{recorded} of 4000 captures are recorded in {path}.npy" in notes
        meta = json.loads(path.with_suffix(".json").read_text())
        if full == "the sidecar":
            assert "could not be updated" in notes and meta["completed"] < recorded
        else:
            assert meta["completed"] == recorded
        subprocess.run(["mount", "-o", "remount,size=128m,nr_inodes=16", str(folder)],
                       check=True)
        with Board("127.0.0.1", server_sim) as again:
            finish(again, path, 4000, waves, recorded)


def test_store_modes_and_what_they_refuse(board, tmp_path):
    path = tmp_path / "run"
    with pytest.raises(FileNotFoundError, match="mode 'r' opens an existing campaign"):
        CampaignStore(path, "r")
    with pytest.raises(FileNotFoundError):
        CampaignStore(path, "r+")
    with pytest.raises(ValueError, match="mode='x' is not accepted: one of r, r\\+, w, w-, a"):
        CampaignStore(path, "x")
    board.campaign(path, 3, **SETTINGS)
    with pytest.raises(FileExistsError, match="mode 'w-' creates a new campaign only"):
        CampaignStore(path, "w-")
    with CampaignStore(path, "r") as store:
        assert (store.recorded, store.writable) == (3, False)
        assert store.data().traces.shape == (3, 2, 2048)
        with pytest.raises(ValueError, match="cannot create"):
            store.create(store.layout, {})
    with CampaignStore(path, "a") as store:
        with pytest.raises(CampaignError, match="being written by another process"):
            CampaignStore(path, "r+")
    with CampaignStore(path, "w") as store:
        assert not store.exists and not path.with_suffix(".npy").exists()
    assert not path.with_suffix(".json").exists()


@pytest.mark.parametrize("change, message", [
    (lambda meta: {**meta, "format": 3},
     "schema version 3, newer than this client reads \\(up to 2\\): update board-client"),
    (lambda meta: {**meta, "format": "2"}, "not a campaign sidecar"),
    (lambda meta: {key: value for key, value in meta.items() if key != "samples"},
     "not a campaign sidecar: KeyError\\('samples'\\)"),
    (lambda meta: {**meta, "samples": 1024},
     "holds int16 rows of shape \\(2, 2048\\); its sidecar describes int16 rows of shape "
     "\\(2, 1024\\)"),
])
def test_a_sidecar_that_does_not_fit_is_refused_clearly(board, tmp_path, change, message):
    path = tmp_path / "run"
    board.campaign(path, 2, **SETTINGS)
    sidecar = path.with_suffix(".json")
    sidecar.write_text(json.dumps(change(json.loads(sidecar.read_text()))))
    with pytest.raises(CampaignError, match=message):
        load_campaign(path)
    with pytest.raises(CampaignError, match=message):
        board.campaign(path, 2, resume=True, **SETTINGS)


def test_a_campaign_of_the_previous_format_is_read_but_not_resumed(board, tmp_path):
    path = tmp_path / "old"
    traces = np.lib.format.open_memmap(path.with_suffix(".npy"), mode="w+", dtype="<i2",
                                       shape=(5, 1, 1024))
    traces[:3] = 7
    del traces
    path.with_suffix(".json").write_text(json.dumps({
        "format": 1, "count": 5, "completed": 3, "channels": [0], "samples": 1024,
        "settings": {}, "stimulus": None, "started": None, "updated": None}))
    data = load_campaign(path)
    assert data.traces.shape == (3, 1, 1024) and (data.traces == 7).all()
    with pytest.raises(CampaignError, match="written by an older client"):
        board.campaign(path, 5, channels=(0,), resume=True, **SETTINGS)


def test_metadata_is_kept_and_each_run_is_listed(board, tmp_path, waves):
    path = tmp_path / "run"
    with pytest.raises(ValueError):
        board.campaign(path, 6, stimulus=uart(fail_at=2), metadata={"operator": "ada"},
                       **SETTINGS)
    board.campaign(path, 6, stimulus=uart(), resume=True, metadata={"note": "second"},
                   **SETTINGS)
    meta = load_campaign(path).meta
    assert meta["metadata"] == {"operator": "ada", "note": "second"}
    assert [(run["first"], run["recorded"]) for run in meta["runs"]] == [(0, 2), (2, 6)]
    assert meta["runs"][0]["outcome"] == "stopped: ValueError: no stimulus for capture 2"
    with pytest.raises(TypeError, match="metadata must hold JSON values only"):
        board.campaign(tmp_path / "other", 2, metadata={"when": object()}, **SETTINGS)
    assert not (tmp_path / "other.npy").exists()
