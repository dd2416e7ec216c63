"""The first attack of docs/tutorial.md, run as written (smaller) against a server-sim whose
target device has a key of this test's, and campaigns on the target device whose every trace
is checked against the plaintext sent with it.
"""

import hashlib
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from board_client import Board, UartConfig, UartStimulus, load_campaign
from conftest import CLIENT_ROOT, SOURCE_ROOT, running_server_sim

TUTORIAL = SOURCE_ROOT / "docs" / "tutorial.md"
TUTORIAL_KEY = "2b7e151628aed2a6abf7158809cf4f3c"
KEY = "c0ffee00deadbeef0123456789abcdef"


def tutorial_scripts():
    """The Python of the tutorial's two commands: (recording, attack)."""
    scripts = re.findall(r"python3 - <<'PY'\n(.*?)\nPY\n", TUTORIAL.read_text(), re.S)
    assert len(scripts) == 2
    return scripts


def edited(script, *changes):
    """`script` with each (old, new) made: the old text must be there once."""
    for old, new in changes:
        assert script.count(old) == 1, old
        script = script.replace(old, new)
    return script


def run(script, folder):
    result = subprocess.run([sys.executable, "-c", script], cwd=folder, capture_output=True,
                            text=True, timeout=300,
                            env={**os.environ, "PYTHONPATH": str(CLIENT_ROOT)})
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_the_tutorial_recovers_every_key_byte(tmp_path):
    record, attack = tutorial_scripts()
    with running_server_sim("--target-key", KEY, "--noise", "8000") as port:
        recorded = run(edited(record, ('Board("127.0.0.1")', f'Board("127.0.0.1", {port})'),
                              ("COUNT = 1000", "COUNT = 300")), tmp_path)
    assert recorded.startswith("300 traces, ") and ", 0 failed transfers, " in recorded
    output = run(edited(attack, (TUTORIAL_KEY, KEY)), tmp_path)
    assert f"recovered key: {KEY}\n" in output
    assert f"rank of the true key's bytes: {[0] * 16}\n" in output
    assert f"leaking samples: {[64 + 32 * k for k in range(16)]}\n" in output


def sbox():
    """The AES S-box, computed: the inverse in GF(2^8), then the affine map."""
    def times(a, b):
        product = 0
        while b:
            if b & 1:
                product ^= a
            a = (a << 1) ^ (0x11B if a & 0x80 else 0)
            b >>= 1
        return product

    inverse = [0] + [next(b for b in range(1, 256) if times(a, b) == 1) for a in range(1, 256)]

    def rotated(value, shift):
        return ((value << shift) | (value >> (8 - shift))) & 0xFF

    return np.array([b ^ rotated(b, 1) ^ rotated(b, 2) ^ rotated(b, 3) ^ rotated(b, 4) ^ 0x63
                     for b in inverse], dtype=np.uint8)


# FIPS-197 appendix C.1: the simulated target's default key, and one block encrypted with it.
DEFAULT_KEY = bytes(range(16))
KNOWN_PLAINTEXT = bytes.fromhex("00112233445566778899aabbccddeeff")
KNOWN_CIPHERTEXT = bytes.fromhex("69c4e0d86a7b0430d8cdb78070b4c55a")
COUNT = 200


def plaintext(index):
    if index in (7, 77):
        return KNOWN_PLAINTEXT
    return hashlib.blake2b(index.to_bytes(4, "big"), digest_size=16).digest()


@pytest.mark.parametrize("trigger", [
    dict(source=3, edge=0),  # the target's pin
    dict(source=1, edge=0, level=2500),  # channel 0's step from 1632 (running) to 3264
])
def test_every_trace_is_the_draw_of_the_block_sent_with_it(tmp_path, trigger):
    with running_server_sim() as port, Board("127.0.0.1", port) as board:
        board.write_register(0x43C1F000, 0x28, 1)  # the target on the UART, its default key
        board.tgt_set_voltage_value(3300)
        board.tgt_set_voltage_enable(1)
        board.tgt_set_clock_value(24000)
        board.tgt_set_clock_enable(1)
        result = board.campaign(
            tmp_path / "aes", COUNT, channels=(0,), length=1024, sample_clock=48000,
            gains=(40, 40), delay=0, progress=False, **trigger,
            stimulus=UartStimulus(plaintext, rx_len=16, max_length=16, timeout_ms=100,
                                  config=UartConfig(0, 0, 8, 7)))
    assert (result.completed, result.stimulus_failures) == (COUNT, 0)
    data = load_campaign(tmp_path / "aes")
    plaintexts = data.io["stimulus"]
    assert [bytes(row) for row in plaintexts] == [plaintext(i) for i in range(COUNT)]
    answers = [bytes(row) for row in data.io["answer"]]
    assert answers[7] == answers[77] == KNOWN_CIPHERTEXT
    assert len(set(answers)) == COUNT - 1
    # Gain 40 %: raw 102. Computing, the target draws 32 units; at sample 64 + 32 k, four more
    # per bit of byte k of the first round's S-box output.
    traces = data.traces[:, 0, :].astype(int)
    weight = np.unpackbits(sbox()[plaintexts ^ np.frombuffer(DEFAULT_KEY, np.uint8)],
                           axis=-1).reshape(COUNT, 16, 8).sum(axis=2)
    leaking = 64 + 32 * np.arange(16)
    assert (traces[:, leaking] == (32 + 4 * weight) * 102).all()
    assert (np.delete(traces[:, :leaking[-1] + 1], leaking, axis=1) == 32 * 102).all()
