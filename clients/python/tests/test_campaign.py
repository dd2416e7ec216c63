"""Campaigns against server-sim: the files, stimuli, interruptions and resuming, refusals,
captures that take their time and triggers that never come.

A relay between the client and server-sim (relay.py) counts requests, stands in for a board
that refuses something or reports a capture not yet complete, and cuts the connection.
"""

import dataclasses
import datetime
import hashlib
import json
import struct
import time

import numpy as np
import pytest

import board_client
from board_client import (
    COMMANDS,
    Board,
    BoardConnectionError,
    BoardTimeout,
    CampaignError,
    CaptureRefused,
    I2cConfig,
    I2cStimulus,
    SettingRefused,
    SpiStimulus,
    StimulusFailed,
    UartStimulus,
    load_campaign,
)
from relay import Relay, answer_frame

NAMES = {code: name for name, code in COMMANDS.items()}
STATUS, FORCE = COMMANDS["osc_get_trigger_status"], COMMANDS["osc_set_force"]
CAPTURE_REQUESTS = {"osc_set_single", "osc_set_force", "osc_get_trigger_status",
                    "osc_get_channel_wave"}
# The trigger settings too: where a forced capture starts in the waveforms depends on them,
# and other tests leave theirs on the shared server-sim.
SETTINGS = dict(length=2048, sample_clock=48000, target_clock=24000, delay=100,
                gains=(50, 70), source=0, mode=0, edge=0, level=0, force=True,
                progress=False)
COUNT = 40
# A capture whose requests went with the read-out of the capture before it, with as many
# status requests as the captures before it needed.
PACED = 16
SIDECAR_KEYS = {"format", "count", "completed", "channels", "samples", "sample_period_s",
                "gains", "settings", "stimulus", "bitstream", "versions", "started", "ended",
                "updated", "failures", "failure_count", "runs", "metadata"}


def record_dtype(stimulus_length, answer_length):
    return np.dtype([("status", "<u2"), ("stimulus_len", "<u4"),
                     ("stimulus", "u1", (stimulus_length,)), ("answer_len", "<u4"),
                     ("answer", "u1", (answer_length,))])


def numbered(index):
    return struct.pack(">Q", index * 0x0101010101 + 7)


def sent(stimulus, index):
    data = stimulus.data
    return bytes(data(index) if callable(data) else data[index])


def file_digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.fixture
def waves(board, tmp_path):
    """One capture with SETTINGS, read with Board.capture: shape (2, samples)."""
    board.campaign(tmp_path / "settings", 1, **SETTINGS)
    return np.stack(board.capture(force=True))


def uart(fail_at=None, error=ValueError, action=None):
    """Numbered 8-byte stimuli; the one of capture `fail_at` raises `error`; `action(index)`
    runs as each is computed."""
    def data(index):
        if index == fail_at:
            raise error(f"no stimulus for capture {index}")
        if action is not None:
            action(index)
        return numbered(index)

    return UartStimulus(data, rx_len=8, max_length=8, timeout_ms=1000)


@pytest.mark.parametrize(
    "stimulus, answer",
    [
        pytest.param(None, None, id="no-stimulus"),
        pytest.param(uart(), lambda index, data: data, id="uart-loopback"),
        pytest.param(
            SpiStimulus([b"\x9f" + bytes(i % 4) if i % 3 else b"\x05" for i in range(COUNT)],
                        rx_len=3),
            lambda index, data: b"\xef\x40\x18" if data[0] == 0x9F else b"\xff\xff\xff",
            id="spi-flash-identity",
        ),
        pytest.param(
            I2cStimulus([bytes([0x30, i, 0x30]) for i in range(COUNT)], tsf_lens=(2, 1, 1),
                        tsf_rw=0b100, tsf1_count=3, config=I2cConfig(0x50, 1)),
            lambda index, data: bytes([index]),
            id="i2c-eeprom-write-read",
        ),
    ],
)
def test_campaign_records_every_capture_and_stimulus(board, tmp_path, waves, stimulus, answer):
    result = board.campaign(tmp_path / "run", COUNT, stimulus=stimulus, **SETTINGS)
    assert (result.completed, result.captured, result.stimulus_failures) == (COUNT, COUNT, 0)

    traces = np.load(tmp_path / "run.npy")
    assert traces.dtype == np.dtype("<i2") and traces.flags.c_contiguous
    assert traces.shape == (COUNT, 2, 2048)
    assert (traces == waves).all()

    meta = json.loads((tmp_path / "run.json").read_text())
    assert set(meta) == SIDECAR_KEYS
    assert (meta["format"], meta["count"], meta["completed"]) == (2, COUNT, COUNT)
    assert (meta["channels"], meta["samples"]) == ([0, 1], 2048)
    assert meta["settings"] == dataclasses.asdict(board.get_configuration())
    assert meta["settings"]["channel1_gain"] == 70
    assert (meta["gains"], meta["sample_period_s"]) == ([50, 70], pytest.approx(1 / 48e6))
    assert meta["bitstream"] == board.get_bitstream_version()
    assert meta["versions"] == {"client": board_client.__version__, "service": None}
    assert (meta["failures"], meta["failure_count"], meta["metadata"]) == ([], 0, {})
    started = datetime.datetime.fromisoformat(meta["started"])
    ended = datetime.datetime.fromisoformat(meta["ended"])
    assert started <= ended <= datetime.datetime.fromisoformat(meta["updated"])
    [run] = meta["runs"]
    assert (run["first"], run["recorded"], run["outcome"]) == (0, COUNT, "complete")

    if stimulus is None:
        assert meta["stimulus"] is None
        assert not (tmp_path / "run.io.npy").exists()
        return
    stimuli = [sent(stimulus, i) for i in range(COUNT)]
    longest = max(len(data) for data in stimuli)
    answer_length = len(answer(0, stimuli[0]))
    io = np.load(tmp_path / "run.io.npy")
    assert io.dtype == record_dtype(longest, answer_length) and io.shape == (COUNT,)
    assert meta["stimulus"]["bus"] == stimulus.bus
    assert (meta["stimulus"]["stimulus_length"], meta["stimulus"]["answer_length"]) == (
        longest, answer_length)
    for index, (record, data) in enumerate(zip(io, stimuli)):
        assert (record["status"], record["stimulus_len"]) == (0, len(data))
        assert bytes(record["stimulus"]) == data + bytes(longest - len(data))
        assert record["answer_len"] == answer_length
        assert bytes(record["answer"]) == answer(index, data)


def test_channels_and_blocks_of_the_read_out(board, tmp_path, waves):
    board.campaign(tmp_path / "ch1", 3, channels=(1,), block=300, **SETTINGS)
    data = load_campaign(tmp_path / "ch1.npy")
    assert data.traces.shape == (3, 1, 2048) and data.meta["channels"] == [1]
    assert (data.traces[:, 0] == waves[1]).all()
    assert data.io is None


def test_long_captures_are_read_whole(board, tmp_path):
    settings = {**SETTINGS, "length": 131072}
    board.campaign(tmp_path / "long", 4, **settings)
    single = np.stack(board.capture(force=True, block=1 << 20))
    assert (load_campaign(tmp_path / "long").traces == single).all()


@pytest.mark.parametrize("error", [ValueError, KeyboardInterrupt])
def test_an_interrupted_campaign_leaves_valid_files_and_resumes(board, tmp_path, waves,
                                                                 error):
    path = tmp_path / "run"
    with pytest.raises(error, match="no stimulus for capture 7"):
        board.campaign(path, 20, stimulus=uart(fail_at=7, error=error), **SETTINGS)
    data = load_campaign(path)
    assert data.meta["completed"] == 7
    assert (data.traces == waves).all()
    assert [bytes(r["stimulus"]) for r in data.io] == [numbered(i) for i in range(7)]
    assert board.osc_get_trigger_status() & 1
    started = data.meta["started"]

    result = board.campaign(path, 20, stimulus=uart(), resume=True, **SETTINGS)
    assert (result.completed, result.captured) == (20, 13)
    data = load_campaign(path)
    assert data.meta["started"] == started
    assert (data.traces == waves).all()
    assert [bytes(r["stimulus"]) for r in data.io] == [numbered(i) for i in range(20)]
    assert (data.io["answer"] == data.io["stimulus"]).all() and not data.io["status"].any()


def test_ctrl_c_while_answers_are_due_closes_the_connection_and_keeps_the_files(
        server_sim, board, tmp_path, waves):
    # SIGINT once the read-out of channel 0 of capture 5 (the 11th) has been forwarded.
    relay = Relay(server_sim, interrupt_after=(COMMANDS["osc_get_channel_wave"], 11))
    try:
        with Board("127.0.0.1", relay.port) as relayed:
            with pytest.raises(KeyboardInterrupt):
                relayed.campaign(tmp_path / "run", COUNT, stimulus=uart(), **SETTINGS)
            assert not relayed.is_open
    finally:
        relay.close()
    # Where the interrupt lands depends on how far the client got with the answers received.
    data = load_campaign(tmp_path / "run")
    completed = data.meta["completed"]
    assert completed <= 5 and (data.traces == waves).all()
    assert [bytes(r["answer"]) for r in data.io] == [numbered(i) for i in range(completed)]

    result = board.campaign(tmp_path / "run", COUNT, stimulus=uart(), resume=True, **SETTINGS)
    assert (result.completed, result.captured) == (COUNT, COUNT - completed)
    assert [bytes(r["answer"]) for r in load_campaign(tmp_path / "run").io] == [
        numbered(i) for i in range(COUNT)]


@pytest.fixture
def interrupted(board, tmp_path):
    """A campaign of 6 captures with a UART stimulus, stopped after 2: its path."""
    with pytest.raises(ValueError):
        board.campaign(tmp_path / "run", 6, stimulus=uart(fail_at=2), **SETTINGS)
    return tmp_path / "run"


@pytest.mark.parametrize(
    "change, board_change, message",
    [
        ({"count": 7}, None, "count is 7, recorded 6"),
        ({"length": 1024}, None, "samples is 1024, recorded 2048"),
        ({"stimulus": None}, None, "the stimulus"),
        ({"gains": (None, None)}, lambda b: b.osc_set_channel_gain(1, 20),
         "channel1_gain is 20, recorded 70"),
    ],
)
def test_resume_refuses_another_campaign_and_leaves_the_files(board, interrupted, change,
                                                               board_change, message):
    if board_change:
        board_change(board)
    digest = file_digest(interrupted.with_suffix(".npy"))
    arguments = {**SETTINGS, "stimulus": uart(), **change}
    count = arguments.pop("count", 6)
    with pytest.raises(CampaignError, match=message):
        board.campaign(interrupted, count, resume=True, **arguments)
    with pytest.raises(FileExistsError):
        board.campaign(interrupted, 6, stimulus=uart(), **SETTINGS)
    assert load_campaign(interrupted).meta["completed"] == 2
    assert file_digest(interrupted.with_suffix(".npy")) == digest


def test_a_setting_the_board_refuses_stops_before_any_capture(server_sim, board, interrupted):
    digest = file_digest(interrupted.with_suffix(".npy"))
    # The board holds another gain than recorded; setting it back is refused.
    board.osc_set_channel_gain(0, 20)
    relay = Relay(server_sim, replace={
        (COMMANDS["osc_set_channel_gain"], 1): answer_frame(0x8000, b"Setting osc gain 50 on "
                                                                   b"channel 0")})
    try:
        with Board("127.0.0.1", relay.port) as relayed:
            with pytest.raises(SettingRefused) as refused:
                relayed.campaign(interrupted, 6, stimulus=uart(), resume=True, **SETTINGS)
    finally:
        relay.close()
    assert (refused.value.setting, refused.value.value) == ("gains[0]", 50)
    assert (refused.value.status, refused.value.text) == (
        0x8000, "Setting osc gain 50 on channel 0")
    assert "setting gains[0]=50" in str(refused.value)
    assert "the gain is a percentage, 0 to 100" in str(refused.value)
    assert not CAPTURE_REQUESTS & {NAMES[code] for code in relay.commands}
    assert load_campaign(interrupted).meta["completed"] == 2
    assert file_digest(interrupted.with_suffix(".npy")) == digest


@pytest.mark.parametrize("nth", [5, PACED + 10])
def test_a_request_refused_mid_campaign_keeps_the_captures_before_it(server_sim, tmp_path,
                                                                     waves, nth):
    relay = Relay(server_sim, replace={
        (COMMANDS["osc_set_force"], nth): answer_frame(0x8000, b"Setting osc force")})
    try:
        with Board("127.0.0.1", relay.port) as board:
            with pytest.raises(CaptureRefused) as refused:
                board.campaign(tmp_path / "run", COUNT, **SETTINGS)
            assert (refused.value.index, refused.value.command) == (nth - 1, "osc_set_force")
            assert refused.value.text == "Setting osc force"
            assert board.osc_get_trigger_status() & 1
    finally:
        relay.close()
    data = load_campaign(tmp_path / "run")
    assert data.meta["completed"] == nth - 1 and (data.traces == waves).all()


def short_at(short):
    """A UART stimulus of numbered bytes whose capture `short` sends one byte too few: the
    loopback answers 7 bytes, the transfer waiting for 8 times out, and the 7 stay in the
    FIFO."""
    def data(index):
        return numbered(index)[:7] if index == short else numbered(index)

    return UartStimulus(data, rx_len=8, max_length=8, timeout_ms=200)


def check_one_timed_out_answer(path, short):
    data = load_campaign(path)
    io = data.io
    assert list(io["status"]) == [0x0002 if i == short else 0 for i in range(COUNT)]
    assert io["answer_len"][short] == 0 and not io["answer"][short].any()
    assert bytes(io["stimulus"][short][:io["stimulus_len"][short]]) == numbered(short)[:7]
    answers = [bytes(io["answer"][i]) for i in range(COUNT) if i != short]
    assert answers == [numbered(i) for i in range(COUNT) if i != short]
    return data


@pytest.mark.parametrize("short", [5, PACED + 5])
@pytest.mark.parametrize("on_failure", ["continue", "stop"])
def test_a_stimulus_answer_that_times_out_is_recorded(board, tmp_path, waves, on_failure,
                                                      short):
    stimulus = short_at(short)
    path = tmp_path / "run"
    if on_failure == "stop":
        with pytest.raises(StimulusFailed) as failed:
            board.campaign(path, COUNT, stimulus=stimulus, on_stimulus_failure="stop",
                           **SETTINGS)
        assert (failed.value.index, failed.value.status) == (short, 0x0002)
        assert load_campaign(path).meta["completed"] == short + 1
        result = board.campaign(path, COUNT, stimulus=stimulus, resume=True, **SETTINGS)
        assert result.captured == COUNT - short - 1
    else:
        result = board.campaign(path, COUNT, stimulus=stimulus, **SETTINGS)
        assert (result.completed, result.stimulus_failures) == (COUNT, 1)
    assert (check_one_timed_out_answer(path, short).traces == waves).all()


# Channel 0 crossing level 0 upwards triggers (as a forced capture is aligned); nothing on
# the board reaches 32767.
ON_CHANNEL_0 = {**SETTINGS, "force": False, "source": 1, "mode": 0, "edge": 0, "level": 0}
NEVER = 32767


def test_a_trigger_that_never_comes_ends_the_campaign_after_its_wait(board, server_sim,
                                                                     tmp_path, waves):
    path = tmp_path / "run"
    with pytest.raises(BoardTimeout, match=r"capture 0: the trigger status did not report a "
                                           r"complete capture within 0.3 s"):
        board.campaign(path, COUNT, wait=0.3, **{**ON_CHANNEL_0, "level": NEVER})
    assert load_campaign(path).meta["completed"] == 0
    assert board.osc_get_trigger_status() == 0x2  # still armed: the connection is usable

    # Mid-campaign, from another connection: the captures armed after the change never
    # trigger; the first of them ends the campaign, those before it are kept.
    with Board("127.0.0.1", server_sim) as other:
        def level_never_at_25(index):
            if index == 25:
                other.osc_set_trigger_edge_level(NEVER)

        with pytest.raises(BoardTimeout, match="within 0.3 s") as raised:
            board.campaign(tmp_path / "mid", COUNT, wait=0.3,
                           stimulus=uart(action=level_never_at_25), **ON_CHANNEL_0)
    completed = load_campaign(tmp_path / "mid").meta["completed"]
    assert f"capture {completed}:" in str(raised.value) and completed <= 25
    result = board.campaign(tmp_path / "mid", COUNT, stimulus=uart(), resume=True,
                            **ON_CHANNEL_0)
    assert (result.completed, result.captured) == (COUNT, COUNT - completed)
    data = load_campaign(tmp_path / "mid")
    assert (data.traces == waves).all()
    assert [bytes(record["answer"]) for record in data.io] == [numbered(i) for i in range(COUNT)]


def test_long_captures_are_waited_for_and_never_run_again(board, tmp_path):
    # 262144 samples at 4 MS/s: 66 ms a capture, far more than 2048 status requests take.
    settings = {**SETTINGS, "length": 262144, "sample_clock": 4000}
    result = board.campaign(tmp_path / "long", 4, **settings)
    assert (result.completed, result.reruns) == (4, 0)
    single = np.stack(board.capture(force=True, block=1 << 20))
    assert (load_campaign(tmp_path / "long").traces == single).all()


def test_settings_the_board_holds_are_not_sent_again(server_sim, board, tmp_path):
    board.campaign(tmp_path / "first", 2, **SETTINGS)

    def requests_besides_captures(name, **settings):
        relay = Relay(server_sim)
        try:
            with Board("127.0.0.1", relay.port) as relayed:
                relayed.campaign(tmp_path / name, 2, **settings)
        finally:
            relay.close()
        return [NAMES[code] for code in relay.commands if NAMES[code] not in CAPTURE_REQUESTS]

    assert requests_besides_captures("same", **SETTINGS) == [
        "get_bitstream_version", "get_configuration"]
    assert requests_besides_captures("gain", **{**SETTINGS, "gains": (50, 60)}) == [
        "get_bitstream_version", "get_configuration", "osc_set_channel_gain",
        "get_configuration"]


@pytest.mark.parametrize("clocks, error", [
    ({}, "Invalid clock.*give sample_clock= and target_clock="),
    ({"sample_clock": 48000, "target_clock": 24000}, None),
])
def test_a_board_with_unprogrammed_clocks(fresh_server_sim, tmp_path, clocks, error):
    with Board("127.0.0.1", fresh_server_sim) as board:
        arguments = dict(length=1024, force=True, progress=False, **clocks)
        if error:
            with pytest.raises(CampaignError, match=error):
                board.campaign(tmp_path / "run", 2, **arguments)
            assert list(tmp_path.iterdir()) == []
            return
        board.campaign(tmp_path / "run", 2, **arguments)
    settings = load_campaign(tmp_path / "run").meta["settings"]
    assert (settings["osc_clock_value"], settings["tgt_clock_value"]) == (48000, 24000)


@pytest.mark.parametrize("capture", [5, PACED + 10])
def test_a_lost_connection_leaves_the_captures_received(server_sim, board, tmp_path, waves,
                                                        capture):
    # Cut right after the read-out of channel 0 of `capture`: each capture has two, read
    # once it is complete.
    relay = Relay(server_sim, cut_after=(COMMANDS["osc_get_channel_wave"], 2 * capture + 1))
    try:
        with Board("127.0.0.1", relay.port) as relayed:
            with pytest.raises(BoardConnectionError):
                relayed.campaign(tmp_path / "run", COUNT, **SETTINGS)
            assert not relayed.is_open
    finally:
        relay.close()
    data = load_campaign(tmp_path / "run")
    assert data.meta["completed"] == capture and (data.traces == waves).all()

    result = board.campaign(tmp_path / "run", COUNT, resume=True, **SETTINGS)
    assert (result.completed, result.captured) == (COUNT, COUNT - capture)
    assert (load_campaign(tmp_path / "run").traces == waves).all()


def still_running(force, statuses=0, seconds=0.0):
    """A relay rewrite: after the answer to the `force`-th force, the first `statuses`
    status answers, and those of the next `seconds`, report the capture armed, not
    complete."""
    rewritten, began = 0, None

    def rewrite(command, answered, frame):
        nonlocal rewritten, began
        if command != STATUS or answered.get(FORCE) != force:
            return frame
        began = began or time.monotonic()
        if rewritten < statuses or time.monotonic() - began < seconds:
            rewritten += 1
            return answer_frame(0, b"\x00\x00\x00\x02")
        return frame

    return rewrite


@pytest.mark.parametrize("force, still, short", [
    # The first capture, beyond the 64 status requests sent with it.
    pytest.param(1, dict(statuses=100), None, id="first"),
    # Later, beyond the status requests sent with it (its requests went with the read-out
    # of the capture before it).
    pytest.param(PACED + 5, dict(statuses=100), None, id="paced"),
    # Polled every 10 ms after the first 0.2 s.
    pytest.param(PACED + 5, dict(seconds=0.5), None, id="long"),
    # Its UART transfer timed out: the 7 bytes it left in the FIFO must not become the
    # answer of the next capture's transfer.
    pytest.param(PACED + 5, dict(statuses=100), PACED + 4, id="stimulus-timed-out"),
])
def test_a_capture_still_running_is_waited_for_not_run_again(
        server_sim, tmp_path, waves, force, still, short, instant_captures):
    # Captures complete at their trigger: every status answer the relay leaves alone reports
    # the capture complete, so the rewritten ones alone decide what the campaign waits for.
    stimulus = uart() if short is None else short_at(short)
    relay = Relay(server_sim, rewrite=still_running(force, **still))
    try:
        with Board("127.0.0.1", relay.port) as board:
            result = board.campaign(tmp_path / "run", COUNT, stimulus=stimulus, **SETTINGS)
    finally:
        relay.close()
    assert (result.completed, result.reruns) == (COUNT, 0)
    # One force per capture: none was armed again.
    assert relay.commands.count(FORCE) == COUNT
    if short is None:
        data = load_campaign(tmp_path / "run")
        assert [bytes(record["answer"]) for record in data.io] == [
            numbered(i) for i in range(COUNT)]
    else:
        data = check_one_timed_out_answer(tmp_path / "run", short)
    assert (data.traces == waves).all()


@pytest.mark.parametrize(
    "arguments, error",
    [
        ({"channels": (2,)}, ValueError),
        ({"channels": (0, 0)}, ValueError),
        ({"count": 0}, ValueError),
        ({"on_stimulus_failure": "ignore"}, ValueError),
        ({"stimulus": UartStimulus(numbered, rx_len=8)}, ValueError),
        ({"stimulus": UartStimulus(b"abc", max_length=2)}, ValueError),
        ({"stimulus": UartStimulus([b"a"] * 3)}, ValueError),
        ({"stimulus": b"abc"}, TypeError),
    ],
)
def test_arguments_that_cannot_work_raise_before_anything_is_written(board, tmp_path,
                                                                     arguments, error):
    arguments = {**SETTINGS, **arguments}
    count = arguments.pop("count", 4)
    with pytest.raises(error):
        board.campaign(tmp_path / "run", count, **arguments)
    assert list(tmp_path.iterdir()) == []
