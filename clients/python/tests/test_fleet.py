"""Fleets of server-sim boards on a LocalCluster (loopback only), and campaigns in a Zarr
store: every capture index recorded once with its board, stimulus and answer; a board
killed, a worker killed, a run stopped and resumed; boards and stores that must be refused.
"""

import contextlib
import logging
import os
import signal
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

pytest.importorskip("zarr", reason="apt-get install python3-zarr")
pytest.importorskip("distributed", reason="apt-get install python3-distributed")

import zarr  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

from board_client import (  # noqa: E402
    Board,
    CampaignError,
    Pipeline,
    Settings,
    UartConfig,
    UartStimulus,
    load_campaign,
)
from board_client.fleet import FleetCampaign, Retry  # noqa: E402
from board_client.layout import Layout  # noqa: E402
from board_client.zarr_store import ZarrCampaignData, ZarrCampaignStore  # noqa: E402
from conftest import CLIENT_ROOT, free_port, server_sim_process  # noqa: E402

SETTINGS = Settings(length=1024, sample_clock=48000, target_clock=24000, delay=100,
                    gains=(50, 70))
COUNT = 300
BLOCK = 20
QUICK = Retry(attempts=3, first=0.2, longest=1.0)


def numbered(index):
    return struct.pack(">Q", index * 0x0101010101 + 7)


def uart(action=None):
    """A UART stimulus of 8 numbered bytes; `action(index)` runs as each is computed."""
    def data(index):
        if action is not None:
            action(index)
        return numbered(index)

    return UartStimulus(data, rx_len=8, max_length=8, timeout_ms=1000)


@contextlib.contextmanager
def boards(count):
    """`count` server-sim processes: yields [(address, process)]."""
    with contextlib.ExitStack() as stack:
        yield [(f"127.0.0.1:{port}", process)
               for port, process in (stack.enter_context(server_sim_process())
                                     for _ in range(count))]


@pytest.fixture(scope="module")
def client():
    """A LocalCluster of three worker processes on loopback, without a dashboard."""
    with LocalCluster(n_workers=3, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR) as cluster, \
            Client(cluster) as connected:
        yield connected


def fleet(addresses, path, client, count=COUNT, **options):
    options.setdefault("stimulus", uart())
    options.setdefault("retry", QUICK)
    options.setdefault("block", BLOCK)
    options.setdefault("progress", False)
    return FleetCampaign(addresses, path, count, settings=SETTINGS, force=True,
                         client=client, **options)


def check_every_capture_once(path, count=COUNT, boards_used=3):
    """The store holds each capture index once, with its own stimulus and the loopback's
    answer, recorded by one of the boards; the boards' counts add up to `count`."""
    data = load_campaign(path)
    assert isinstance(data, ZarrCampaignData)
    assert (data.index == np.arange(count)).all()
    board = data.board.compute()
    assert set(board) <= set(range(boards_used)) and board.min() >= 0
    stimuli = data.stimulus.compute()
    assert [bytes(row) for row in stimuli] == [numbered(i) for i in range(count)]
    assert (data.answer.compute() == stimuli).all()
    assert (data.status.compute() == 0).all() and (data.answer_len.compute() == 8).all()
    traces = data.traces.compute()
    assert traces.shape == (count, 2, 1024) and traces.dtype == np.dtype("<i2")
    assert (np.abs(traces).reshape(count, -1).max(axis=1) > 0).all()
    meta = data.meta
    assert (meta["completed"], meta["count"], meta["block"]) == (count, count, BLOCK)
    assert sum(entry["captures"] for entry in meta["boards"]) == count
    assert [int((board == index).sum()) for index in range(len(meta["boards"]))] == \
        [entry["captures"] for entry in meta["boards"]]
    return data


def test_three_boards_record_every_capture_once_with_its_board_stimulus_and_answer(
        client, tmp_path):
    with boards(3) as fleet_boards:
        addresses = [address for address, _ in fleet_boards]
        result = fleet(addresses, tmp_path / "run", client, metadata={"lab": "A"}).run()
        with Board("127.0.0.1", int(addresses[0].split(":")[1])) as board:
            configuration = board.get_configuration()
            bitstream = board.get_bitstream_version()

    assert (result.completed, result.captured, result.stimulus_failures) == (COUNT, COUNT, 0)
    assert result.blocks == COUNT // BLOCK
    # No dashboard without bokeh (Debian 12 has none); with it, on loopback.
    assert result.dashboard is None or result.dashboard.startswith("http://127.0.0.1:")
    assert [report.address for report in result.boards] == addresses
    assert all(report.captures > 0 and not report.failures for report in result.boards)
    assert sum(report.captures for report in result.boards) == COUNT
    data = check_every_capture_once(tmp_path / "run.zarr")
    meta = data.meta
    assert meta["settings"]["channel1_gain"] == 70 == configuration.channel1_gain
    assert meta["bitstream"] == bitstream
    assert [entry["address"] for entry in meta["boards"]] == addresses
    assert all(entry["bitstream"] == bitstream and entry["settings"] == meta["settings"]
               for entry in meta["boards"])
    assert meta["stimulus"]["bus"] == "uart" and meta["metadata"] == {"lab": "A"}
    [run] = meta["runs"]
    assert (run["first"], run["recorded"], run["outcome"]) == (0, COUNT, "complete")
    # Every array is chunked by the block: each chunk has one writer.
    store = zarr.open_group(str(tmp_path / "run.zarr"), mode="r")
    assert {name: store[name].chunks[0] for name in store.array_keys()} == dict.fromkeys(
        ["answer", "answer_len", "board", "status", "stimulus", "stimulus_len", "traces"],
        BLOCK)


def test_a_board_killed_mid_run_leaves_its_blocks_to_the_others(client, tmp_path):
    with boards(3) as fleet_boards:
        addresses = [address for address, _ in fleet_boards]
        victim = fleet_boards[2][1]

        def kill(index):
            if index == COUNT // 3:
                victim.kill()
                victim.wait()

        result = fleet(addresses, tmp_path / "run", client, stimulus=uart(kill)).run()

    assert result.completed == COUNT
    killed = result.boards[2]
    assert killed.failures and all("BoardConnectionError" in failure or "ConnectionTimeout"
                                   in failure for failure in killed.failures)
    assert not result.boards[0].failures and not result.boards[1].failures
    data = check_every_capture_once(tmp_path / "run.zarr")
    assert data.meta["boards"][2]["failure_count"] == len(killed.failures)


def chunk_files(path):
    """{chunk file name of every array: its inode}: a chunk rewritten gets a new inode."""
    return {f"{array.name}/{name}": array.stat().st_ino
            for array in path.iterdir() if array.is_dir()
            for name in os.listdir(array) if not name.startswith(".")}


def test_resume_after_an_interrupted_fleet_records_only_the_missing_blocks(
        client, tmp_path):
    def fail(index):
        if index == 170:
            raise ValueError("no stimulus for capture 170")

    path = tmp_path / "run.zarr"
    with boards(3) as fleet_boards:
        addresses = [address for address, _ in fleet_boards]
        with pytest.raises(ValueError, match="capture 170") as raised:
            fleet(addresses, path, client, stimulus=uart(fail)).run()
        with ZarrCampaignStore(path) as store:
            recorded = store.recorded
            left = store.missing_blocks()
            recorded_rows = np.flatnonzero(store.arrays.board[:] >= 0)
        assert 0 < recorded <= 160 and recorded % BLOCK == 0
        assert f"{recorded} of {COUNT} captures are recorded in {path}" in "".join(
            getattr(raised.value, "__notes__", []))
        assert [rows.start for rows in left] == sorted(
            set(range(0, COUNT, BLOCK)) - set(recorded_rows // BLOCK * BLOCK))
        before = chunk_files(path)
        kept = {name: inode for name, inode in before.items()
                if int(name.split("/")[1].split(".")[0]) * BLOCK in set(recorded_rows)}

        result = fleet(addresses, path, client, resume=True).run()

    assert (result.completed, result.captured, result.blocks) == (
        COUNT, COUNT - recorded, len(left))
    after = chunk_files(path)
    assert {name: after[name] for name in kept} == kept
    data = check_every_capture_once(path)
    first, second = data.meta["runs"]
    assert first["outcome"].startswith("stopped: ValueError")
    assert (second["first"], second["recorded"], second["outcome"]) == (
        recorded, COUNT, "complete")
    # A complete campaign resumed records nothing.
    again = fleet(addresses, path, client, resume=True).run()
    assert (again.captured, again.blocks) == (0, 0)


def test_a_killed_worker_has_its_block_recorded_again_once(client, tmp_path):
    killed = []

    def kill(index):
        if index >= COUNT // 2 and not killed:
            busy = [worker for worker, keys in client.processing().items()
                    if any(str(key).startswith("record-block") for key in keys)]
            if busy:
                pid = client.run(os.getpid, workers=busy[:1])[busy[0]]
                os.kill(pid, signal.SIGKILL)
                killed.append(busy[0])

    with boards(2) as fleet_boards:
        addresses = [address for address, _ in fleet_boards]
        result = fleet(addresses, tmp_path / "run", client, stimulus=uart(kill)).run()
    assert killed and result.completed == COUNT
    check_every_capture_once(tmp_path / "run.zarr", boards_used=2)
    client.wait_for_workers(3, timeout=120)


def test_boards_that_differ_are_refused_before_any_capture_unless_tolerated(
        client, tmp_path):
    with boards(2) as fleet_boards:
        addresses = [address for address, _ in fleet_boards]
        for (address, _), gain in zip(fleet_boards, (30, 90)):
            with Board("127.0.0.1", int(address.split(":")[1])) as board:
                board.osc_set_sample_clock(48000)
                board.tgt_set_clock_value(24000)
                board.osc_set_channel_gain(0, gain)
        loose = Settings(length=1024, sample_clock=48000, target_clock=24000)
        with pytest.raises(CampaignError, match="channel0_gain 90") as raised:
            FleetCampaign(addresses, tmp_path / "run", 60, settings=loose, force=True,
                          block=BLOCK, client=client, progress=False).run()
        assert "tolerate_differences=True" in str(raised.value)
        assert not (tmp_path / "run.zarr").exists()

        result = FleetCampaign(addresses, tmp_path / "run", 60, settings=loose, force=True,
                               block=BLOCK, client=client, progress=False,
                               tolerate_differences=True).run()
    assert result.completed == 60
    meta = load_campaign(tmp_path / "run.zarr").meta
    assert [entry["settings"]["channel0_gain"] for entry in meta["boards"]] == [30, 90]


def test_a_board_that_does_not_answer_is_reported_and_the_others_go_on(client, tmp_path,
                                                                      capsys):
    silent = f"127.0.0.1:{free_port()}"
    with boards(2) as fleet_boards:
        addresses = [address for address, _ in fleet_boards]
        result = fleet(addresses + [silent], tmp_path / "run", client, progress=True).run()
    assert result.completed == COUNT
    report = result.boards[2]
    assert report.captures == 0 and report.failures
    assert all(f"cannot connect to {silent}" in failure for failure in report.failures)
    # One progress bar for the fleet, with each board's rate.
    bar = capsys.readouterr().err.rsplit("\r", 1)[-1]
    assert f"{COUNT}/{COUNT}" in bar
    assert all(f"{address} " in bar for address in addresses + [silent])
    assert bar.count("/s,") + bar.count("/s]") >= 3
    check_every_capture_once(tmp_path / "run.zarr", boards_used=2)


def test_a_trigger_that_never_comes_fails_the_board_and_with_every_board_the_campaign(
        client, tmp_path):
    never = Pipeline(wait=0.2, ready_mask=0x80000000)
    with boards(2) as fleet_boards:
        addresses = [address for address, _ in fleet_boards]
        with pytest.raises(CampaignError, match="every board was given up") as raised:
            fleet(addresses, tmp_path / "run", client, pipeline=never,
                  retry=Retry(attempts=2, first=0.1)).run()
    message = str(raised.value)
    assert all(address in message for address in addresses)
    assert message.count("did not report a complete capture") == 2
    assert load_campaign(tmp_path / "run.zarr").meta["completed"] == 0


def test_a_board_whose_trigger_never_comes_fails_and_the_other_records_every_capture(
        client, tmp_path):
    # Captures triggered by the target's pin (source P): the board started with a target
    # device encrypts each block and triggers; on the other the loopback echoes the bytes and
    # no trigger ever comes.
    settings = Settings(length=1024, sample_clock=48000, target_clock=24000,
                        target_voltage=3300, source=3, gains=(40, 40))
    stimulus = UartStimulus(lambda i: numbered(i) * 2, rx_len=16, max_length=16,
                            timeout_ms=100, config=UartConfig(0, 0, 8, 7))
    with contextlib.ExitStack() as stack:
        target, _ = stack.enter_context(
            server_sim_process("--target-key", "2b7e151628aed2a6abf7158809cf4f3c"))
        plain, _ = stack.enter_context(server_sim_process())
        for port in (target, plain):
            with Board("127.0.0.1", port) as board:
                board.tgt_set_voltage_enable(1)
                board.tgt_set_clock_enable(1)
        result = FleetCampaign(
            [f"127.0.0.1:{target}", f"127.0.0.1:{plain}"], tmp_path / "run", 200,
            settings=settings, stimulus=stimulus, pipeline=Pipeline(wait=0.3), block=BLOCK,
            retry=Retry(attempts=2, first=0.1), client=client, progress=False).run()
    assert result.completed == 200
    failed = result.boards[1]
    assert failed.captures == 0 and failed.failures
    assert all("did not report a complete capture within 0.3 s" in failure
               for failure in failed.failures)
    data = load_campaign(tmp_path / "run.zarr")
    assert (data.index == np.arange(200)).all()
    assert (data.board.compute() == 0).all() and (data.status.compute() == 0).all()
    stimuli, answers = data.stimulus.compute(), data.answer.compute()
    assert [bytes(row) for row in stimuli] == [numbered(i) * 2 for i in range(200)]
    assert not (answers == stimuli).all(axis=1).any()


def test_stores_that_cannot_take_the_campaign_are_refused(client, tmp_path, server_sim):
    address = f"127.0.0.1:{server_sim}"
    path = tmp_path / "run.zarr"
    fleet([address], path, client, count=40).run()
    for change, message in [
        (dict(count=50), "count is 50, recorded 40"),
        (dict(count=40, stimulus=None), "the stimulus"),
        (dict(count=40, block=10), "blocks of 20 captures, not 10"),
    ]:
        options = dict(change)
        count = options.pop("count")
        with pytest.raises(CampaignError, match=message):
            FleetCampaign([address], path, count, settings=SETTINGS, force=True,
                          progress=False, client=client, resume=True,
                          **{"stimulus": uart(), "block": BLOCK, **options}).run()
    with ZarrCampaignStore(path, "a"):
        with pytest.raises(CampaignError, match="being written by another process"):
            fleet([address], path, client, count=40, resume=True).run()
    with pytest.raises(FileExistsError):
        fleet([address], path, client, count=40).run()


@pytest.mark.parametrize("boards_given, message", [
    ([], "at least one"),
    (["127.0.0.1:9761", "127.0.0.1:9761"], "given twice"),
    (["127.0.0.1:port"], "host:port"),
    (["127.0.0.1:70000"], "port of 127.0.0.1:70000"),
])
def test_bad_fleet_arguments_raise_before_anything_starts(tmp_path, boards_given, message):
    with pytest.raises(ValueError, match=message):
        FleetCampaign(boards_given, tmp_path / "run", 10)
    assert not (tmp_path / "run.zarr").exists()


def test_a_one_board_zarr_campaign_stops_resumes_and_a_fleet_can_finish_it(
        client, board, server_sim, tmp_path):
    def fail(index):
        if index == 130:
            raise KeyboardInterrupt

    path = tmp_path / "one"
    with pytest.raises(KeyboardInterrupt):
        board.campaign(path, COUNT, length=1024, sample_clock=48000, target_clock=24000,
                       delay=100, gains=(50, 70), force=True, progress=False,
                       stimulus=uart(fail), format="zarr")
    data = load_campaign(path)
    assert isinstance(data, ZarrCampaignData)
    assert (data.index == np.arange(130)).all() and data.meta["completed"] == 130
    assert [bytes(row) for row in data.stimulus.compute()] == [numbered(i) for i in range(130)]
    assert (data.board.compute() == 0).all()

    result = fleet([f"127.0.0.1:{server_sim}"], path, client, resume=True,
                   block=None).run()
    assert result.captured == COUNT - 130
    merged = load_campaign(path)
    assert (merged.index == np.arange(COUNT)).all()
    assert (merged.answer.compute() == merged.stimulus.compute()).all()
    assert [entry["captures"] for entry in merged.meta["boards"]] == [COUNT]


CAMPAIGN = """
import struct, sys
from board_client import Board, UartStimulus
port, path = int(sys.argv[1]), sys.argv[2]
stimulus = UartStimulus(lambda i: struct.pack(">Q", i * 0x0101010101 + 7), rx_len=8,
                        max_length=8)
with Board("127.0.0.1", port) as board:
    board.campaign(path, 1500, stimulus=stimulus, length=1024, sample_clock=48000,
                   target_clock=24000, delay=100, gains=(50, 70), force=True,
                   progress=False, format="zarr")
"""


def test_a_killed_zarr_campaign_counts_only_recorded_captures_and_resumes(
        board, server_sim, tmp_path):
    path = tmp_path / "killed"
    process = subprocess.Popen([sys.executable, "-c", CAMPAIGN, str(server_sim), str(path)],
                               env={**os.environ, "PYTHONPATH": str(CLIENT_ROOT)})
    deadline = time.monotonic() + 120
    board_chunks = path.with_suffix(".zarr") / "board"
    while time.monotonic() < deadline and process.poll() is None and not (
            board_chunks.exists() and len(os.listdir(board_chunks)) > 1):
        time.sleep(0.05)
    process.kill()
    process.wait()
    with ZarrCampaignStore(path) as store:
        recorded = np.flatnonzero(store.arrays.board[:] >= 0)
        assert len(recorded) == store.recorded > 0
        assert (recorded == np.arange(len(recorded))).all()
        stimuli = store.arrays.io["stimulus"][:len(recorded)]
        answers = store.arrays.io["answer"][:len(recorded)]
    assert [bytes(row) for row in stimuli] == [numbered(i) for i in range(len(recorded))]
    assert (answers == stimuli).all()

    result = board.campaign(path, 1500, length=1024, sample_clock=48000, target_clock=24000,
                            delay=100, gains=(50, 70), force=True, progress=False,
                            stimulus=uart(), format="zarr", resume=True)
    assert (result.completed, result.captured) == (1500, 1500 - len(recorded))
    data = load_campaign(path)
    assert (data.index == np.arange(1500)).all()
    assert [bytes(row) for row in data.stimulus.compute()] == [numbered(i) for i in range(1500)]
    assert (data.answer.compute() == data.stimulus.compute()).all()


def test_the_fleet_example_records_and_analyses(tmp_path):
    """examples/fleet_correlation.py, as docs/fleet.md runs it: its own LocalCluster."""
    with boards(2) as fleet_boards:
        result = subprocess.run(
            [sys.executable, str(CLIENT_ROOT / "examples" / "fleet_correlation.py"),
             *[address for address, _ in fleet_boards], "--count", "200", "--length", "1024",
             "--path", str(tmp_path / "traces")],
            capture_output=True, text=True, timeout=300,
            env={**os.environ, "PYTHONPATH": str(CLIENT_ROOT)})
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[2].startswith(f"200 of 200 captures in {tmp_path / 'traces.zarr'}, ")
    assert lines[3].startswith("200 traces: ")
    assert sum(int(line.split(": ")[1].split()[0]) for line in lines[:2]) == 200


def test_zarr_store_modes_and_stores_it_refuses(tmp_path):
    path = tmp_path / "store"
    layout = Layout(10, (0, 1), 1024, None, 4)
    for mode, error in [("r", FileNotFoundError), ("r+", FileNotFoundError)]:
        with pytest.raises(error):
            ZarrCampaignStore(path, mode)
    with ZarrCampaignStore(path, "w-") as store:
        store.create(layout, {"stimulus": None, "runs": []})
        store.record(0, np.ones((6, 2, 1024), np.int16))
        assert (store.recorded, store.missing()) == (4, [range(4, 10)])
        assert store.missing_blocks() == [range(4, 8), range(8, 10)]
        with pytest.raises(CampaignError, match="being written by another process"):
            ZarrCampaignStore(path, "r+")
    with ZarrCampaignStore(path, "r") as store:
        assert store.recorded == 6 and store.missing_blocks() == [range(6, 8), range(8, 10)]
    with pytest.raises(FileExistsError):
        ZarrCampaignStore(path, "w-")
    with pytest.raises(CampaignError, match="blocks of 4 captures, not 5"):
        ZarrCampaignStore(path, "a", block=5)
    with ZarrCampaignStore(path, "w") as store:
        assert not store.exists and sorted(os.listdir(path.with_suffix(".zarr"))) == [".lock"]

    newer = tmp_path / "newer"
    with ZarrCampaignStore(newer, "w-") as store:
        store.create(layout, {"stimulus": None, "runs": []})
    zarr.open_group(str(newer.with_suffix(".zarr"))).attrs["format"] = 99
    with pytest.raises(CampaignError, match="schema version 99, newer than this client"):
        load_campaign(newer)
    (tmp_path / "plain.zarr").mkdir()
    with pytest.raises(CampaignError, match="not a campaign store"):
        ZarrCampaignStore(tmp_path / "plain", "r")
