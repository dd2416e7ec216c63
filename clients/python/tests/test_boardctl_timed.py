"""boardctl on a board whose captures take their time: every capture of a campaign is armed
once and read out only when complete, the answers of a UART stimulus belong to their own
capture even when earlier ones came too late, and a trigger that never comes ends the run
with exit status 4, the files holding exactly the captures recorded before it."""

import json
import subprocess

import numpy as np
import pytest

from board_client import Board
from relay import Relay

DEADLINE = 120.0
SIM_CONTROL = 0x43C1F000
NOISE, NOISE_SEED, UART_DEVICE = 0x20, 0x24, 0x28
TIMEOUT = 0x0002
# Baud-rate codes of the simulated board's UART line.
BAUD_9600, BAUD_921600 = 0, 7


def run(boardctl, port, *args):
    return subprocess.run(
        [boardctl, "--host", "127.0.0.1", "--port", str(port), *args],
        capture_output=True, text=True, timeout=DEADLINE,
    )


@pytest.fixture
def noisy(fresh_server_sim):
    """A board of this test alone at 48 MS/s whose captures each carry their own noise."""
    with Board("127.0.0.1", fresh_server_sim) as board:
        board.osc_set_sample_clock(48000)
        board.tgt_set_clock_value(24000)
        board.write_register(SIM_CONTROL, NOISE, 3000)
        yield board


def test_every_capture_is_armed_once_and_read_out_complete(boardctl, noisy, fresh_server_sim,
                                                            tmp_path):
    # The noise of capture n after the seed is set is its own: the campaign must hold the
    # same captures, in order, as captures taken one at a time and waited for. A capture armed
    # twice shifts every capture after it; one read out before it is complete holds samples
    # of the one before.
    count = 300
    noisy.write_register(SIM_CONTROL, NOISE_SEED, 7)
    relay = Relay(fresh_server_sim)
    try:
        result = run(boardctl, relay.port, "capture", "--count", str(count), "--length", "4096",
                     "--force", "--gain0", "50", "--gain1", "50", "-o", str(tmp_path / "run"))
    finally:
        relay.close()
    assert result.returncode == 0, result.stderr
    assert relay.commands.count(0x0126) == count, "osc_set_single"
    assert relay.commands.count(0x0129) == count, "osc_set_force"
    campaign = np.load(tmp_path / "run.npy")
    assert campaign.shape == (count, 2, 4096)

    noisy.write_register(SIM_CONTROL, NOISE_SEED, 7)
    for index in range(count):
        waves = noisy.capture(4096, gains=(50, 50), force=True)
        assert np.array_equal(campaign[index], np.stack(waves)), f"capture {index}"
    assert len({campaign[i].tobytes() for i in range(count)}) == count


def test_captures_longer_than_a_request_are_waited_for(boardctl, fresh_server_sim, tmp_path):
    # 2**22 samples at 4 MS/s take 1.05 s after the force, twice the 0.5 s that boardctl gives
    # each request: a client that took the capture's time for a lost answer, or armed the next
    # before this one is complete, would fail or arm more than once per capture. Read-outs of
    # 128 KiB each pass the relay well within the 0.5 s, even on an emulated processor.
    count, samples = 3, 1 << 22
    with Board("127.0.0.1", fresh_server_sim) as board:
        board.osc_set_sample_clock(4000)
        board.tgt_set_clock_value(24000)
    relay = Relay(fresh_server_sim)
    try:
        result = run(boardctl, relay.port, "--timeout", "0.5", "capture", "--count", str(count),
                     "--length", str(samples), "--block", "65536", "--force", "--gain0", "50", "--gain1", "50",
                     "-o", str(tmp_path / "long"))
    finally:
        relay.close()
    assert result.returncode == 0, result.stderr
    assert relay.commands.count(0x0126) == count, "osc_set_single"
    campaign = np.load(tmp_path / "long.npy", mmap_mode="r")
    assert campaign.shape == (count, 2, samples)
    with Board("127.0.0.1", fresh_server_sim) as board:
        waves = board.capture(samples, gains=(50, 50), force=True)
    # Without noise every capture is the same: the last samples of each are those of a
    # complete capture, not what the memory held before.
    for index in range(count):
        assert np.array_equal(campaign[index], np.stack(waves)), f"capture {index}"


@pytest.fixture
def target(fresh_server_sim):
    """The simulated target device on the UART line (its default key), powered and clocked:
    a campaign's source P captures trigger when it has received a block."""
    with Board("127.0.0.1", fresh_server_sim) as board:
        board.osc_set_sample_clock(48000)
        board.tgt_set_clock_value(24000)
        board.tgt_set_voltage_value(3300)
        board.tgt_set_voltage_enable(1)
        board.tgt_set_clock_enable(1)
        board.write_register(SIM_CONTROL, UART_DEVICE, 1)
        yield board


def ciphertexts(board, plaintexts):
    """What the target answers to each block, asked one at a time with time to spare."""
    answers = []
    for block in plaintexts:
        board.uart_receive_fifo_clear()
        answers.append(board.uart_transceive(block, 16, timeout_ms=2000))
    return answers


def plaintext_file(tmp_path, count):
    blocks = [bytes((17 * i + k) & 0xFF for k in range(16)) for i in range(count)]
    path = tmp_path / "plaintexts.txt"
    path.write_text("".join(block.hex() + "\n" for block in blocks))
    return blocks, path


def test_answers_that_come_too_late_never_become_the_next_captures_answer(
    boardctl, target, fresh_server_sim, tmp_path
):
    # At 9600 baud a block's round trip takes 33.5 ms: 16 characters each way and the
    # computation. With 25 ms to wait, every answer comes after its time limit, partly in the
    # FIFO and partly still on its way when the next capture's transfer starts. None of it may
    # be recorded as that capture's answer: every capture records TimeOut and no answer.
    count = 8
    blocks, path = plaintext_file(tmp_path, count)
    target.uart_config(0, 0, 8, BAUD_9600)
    expected = ciphertexts(target, blocks)
    common = ["capture", "--count", str(count), "--length", "1024", "--source", "p",
              "--stimulus", "uart", "--stimulus-file", str(path), "--answer-len", "16"]

    late = run(boardctl, fresh_server_sim, *common, "--answer-timeout", "25",
               "-o", str(tmp_path / "late"))
    assert late.returncode == 0, late.stderr
    assert "stimulus answers received: 0 of 8" in late.stdout
    records = np.load(tmp_path / "late.io.npy")
    assert records["status"].tolist() == [TIMEOUT] * count
    assert not records["answer"].any()

    # With time enough, each capture records its own block's ciphertext.
    timely = run(boardctl, fresh_server_sim, *common, "--answer-timeout", "1000",
                 "-o", str(tmp_path / "timely"))
    assert timely.returncode == 0, timely.stderr
    records = np.load(tmp_path / "timely.io.npy")
    assert records["status"].tolist() == [0] * count
    assert [bytes(answer) for answer in records["answer"]] == expected
    assert [bytes(stimulus) for stimulus in records["stimulus"]] == blocks


def test_a_trigger_that_never_comes_ends_the_campaign_keeping_the_captures_before_it(
    boardctl, target, fresh_server_sim, tmp_path
):
    # Capture 3 sends half a block: the target never computes, its pin never rises, and the
    # source P capture stays armed.
    blocks, _ = plaintext_file(tmp_path, 3)
    stimuli = tmp_path / "stimuli.txt"
    stimuli.write_text("".join(block.hex() + "\n" for block in blocks) + "0011223344556677\n")
    target.uart_config(0, 0, 8, BAUD_921600)
    expected = ciphertexts(target, blocks)
    result = run(boardctl, fresh_server_sim, "capture", "--count", "6", "--length", "1024",
                 "--source", "p", "--wait", "300", "--stimulus", "uart", "--stimulus-file",
                 str(stimuli), "--answer-len", "16", "-o", str(tmp_path / "run"))
    assert result.returncode == 4, result.stderr
    assert result.stdout == ""
    assert result.stderr == (
        "boardctl: capture: capture 4 of 6 did not complete within 300 ms: trigger status "
        "0x00000002, armed, its trigger has not come, waiting for a bit of 0x00000001; 3 of 6 "
        f"captures recorded in {tmp_path}/run.npy, {tmp_path}/run.io.npy, {tmp_path}/run.json; "
        "the same command with --resume goes on\n"
    )
    assert np.load(tmp_path / "run.npy").shape == (3, 2, 1024)
    records = np.load(tmp_path / "run.io.npy")
    assert records["status"].tolist() == [0, 0, 0]
    assert [bytes(answer) for answer in records["answer"]] == expected
    sidecar = json.loads((tmp_path / "run.json").read_text())
    assert sidecar["completed"] == 3
    assert sidecar["runs"][-1]["recorded"] == 3


@pytest.mark.parametrize("output", [["--format", "csv", "-o", "single.csv"], ["-o", "single"]])
def test_a_single_capture_whose_trigger_never_comes_exits_with_four_and_writes_nothing(
    boardctl, fresh_server_sim, tmp_path, output
):
    # Channel A never reaches 32767: the capture stays armed.
    with Board("127.0.0.1", fresh_server_sim) as board:
        board.osc_set_sample_clock(48000)
        board.tgt_set_clock_value(24000)
    args = ["capture", "--length", "1024", "--source", "a", "--level", "32767", "--gain0", "50",
            "--wait", "200", *output[:-1], str(tmp_path / output[-1])]
    result = run(boardctl, fresh_server_sim, *args)
    assert result.returncode == 4
    assert result.stderr.startswith(
        "boardctl: capture: the capture did not complete within 200 ms: trigger status "
        "0x00000002, armed, its trigger has not come")
    assert list(tmp_path.iterdir()) == []

    failure = json.loads(run(boardctl, fresh_server_sim, "--json", *args).stderr)
    assert failure["error"] == "local"
    assert "its trigger has not come" in failure["text"]
