"""Bad input is refused before anything is sent, naming the parameter, its unit and its
range; capture() sends only the settings the board does not hold; a resume with other
settings is refused before anything is written to the board."""

import pytest

from board_client import (
    COMMANDS,
    Board,
    CampaignError,
    Pipeline,
    Settings,
    SpiStimulus,
    UartStimulus,
    load_campaign,
)
from relay import Relay

NAMES = {code: name for name, code in COMMANDS.items()}
SETTINGS = dict(length=2048, sample_clock=48000, target_clock=24000, delay=100,
                gains=(50, 70), force=True, progress=False)
CLOCKS = "4000, 8000, 12000, 24000, 48000 or 65000"


@pytest.fixture
def relay(server_sim):
    forwarding = Relay(server_sim)
    yield forwarding
    forwarding.close()


@pytest.fixture
def relayed(relay):
    with Board("127.0.0.1", relay.port) as connected:
        yield connected


@pytest.mark.parametrize("call, error, message", [
    (lambda b, p: b.campaign(p, 4, **{**SETTINGS, "sample_clock": 50000}), ValueError,
     f"sample_clock=50000 is not accepted: {CLOCKS} kHz"),
    (lambda b, p: b.campaign(p, 4, target_voltage=5000), ValueError,
     "target_voltage=5000 is out of range: 2000 to 4100 mV"),
    (lambda b, p: b.campaign(p, 4, gains=(101, None)), ValueError,
     "gains[0]=101 is out of range: 0 to 100 percent"),
    (lambda b, p: b.campaign(p, 4, length=0), ValueError,
     "length=0 is out of range: 1 to 134217728 samples"),
    (lambda b, p: b.campaign(p, 4, phase=360), ValueError,
     "phase=360 is out of range: 0 to 359 degrees"),
    (lambda b, p: b.campaign(p, 4, source=4), ValueError,
     "source=4 is out of range: 0 to 3 (0 N, 1 A, 2 B, 3 P)"),
    (lambda b, p: b.campaign(p, 4, level="high"), TypeError,
     "level must be an integer (-32768 to 32767 (signed sample value)), not str"),
    (lambda b, p: b.campaign(p, 4, depth=0), ValueError,
     "depth=0 is out of range: 1 to 4096 captures"),
    (lambda b, p: b.campaign(p, 0), ValueError,
     "count=0 is out of range: 1 to 4611686018427387904 captures"),
    (lambda b, p: b.campaign(p, 4, wait=-1.0), ValueError,
     "wait=-1.0 is out of range: 0 or more seconds"),
    (lambda b, p: b.campaign(p, 4, stimulus=SpiStimulus(b"\x9f", rx_len=3, max_length=-1)),
     ValueError, "max_length=-1 is out of range: 0 to 1048576 bytes"),
    (lambda b, p: b.capture(gains=(50,)), ValueError, "gains has 1 values; one per channel"),
    (lambda b, p: b.capture(sample_clock=48000.0), TypeError,
     f"sample_clock must be an integer (kHz: {CLOCKS}), not float"),
    (lambda b, p: b.capture(1024, block=0), ValueError,
     "block=0 is out of range: 1 to 134217728 samples"),
    (lambda b, p: b.osc_set_sample_length(2**32), ValueError,
     "length=4294967296 is out of range: 0 to 4294967295 samples"),
    (lambda b, p: b.uart_transceive(b"", 70000), ValueError,
     "rx_len=70000 is out of range: 0 to 65535 bytes"),
    (lambda b, p: b.uart_transceive([256], 1), ValueError,
     "tx_data must be bytes or byte values (0 to 255)"),
    (lambda b, p: UartStimulus(b"x", timeout_ms=-1), ValueError,
     "timeout_ms=-1 is out of range: 0 to 4294967295 ms"),
    (lambda b, p: Pipeline(ready_mask=0), ValueError,
     "ready_mask=0 is out of range: 1 to 4294967295 (bit mask)"),
    (lambda b, p: Settings(edge=True), TypeError, "edge must be an integer"),
])
def test_bad_input_is_refused_before_anything_is_sent(relay, relayed, tmp_path, call, error,
                                                      message):
    with pytest.raises(error) as raised:
        call(relayed, tmp_path / "run")
    assert message in str(raised.value)
    assert relay.commands == []
    assert list(tmp_path.iterdir()) == []
    assert relayed.is_open


def test_capture_in_a_loop_sends_no_setting_the_board_holds(board, relay, relayed):
    board.osc_set_sample_clock(48000)
    board.tgt_set_clock_value(24000)
    board.osc_set_channel_gain(0, 20)
    relayed.capture(2048, sample_clock=48000, gains=(50, 50), force=True)
    # The first call sends what the board does not hold (other tests share this board).
    first = [NAMES[code] for code in relay.commands]
    assert first[0] == "get_configuration" and "osc_set_channel_gain" in first
    assert set(first[1:first.index("osc_set_single")]) <= {"osc_set_sample_length",
                                                           "osc_set_channel_gain"}
    for _ in range(3):
        del relay.commands[:]
        ch0, ch1 = relayed.capture(2048, sample_clock=48000, gains=(50, 50), force=True)
        # The status is read until it reports the capture complete (43 us after the force
        # at 48 MS/s), then the samples.
        names = [NAMES[code] for code in relay.commands]
        polls = len(names) - 5
        assert polls >= 1 and names == [
            "get_configuration", "osc_set_single", "osc_set_force"] + [
            "osc_get_trigger_status"] * polls + ["osc_get_channel_wave"] * 2
        assert ch0.shape == ch1.shape == (2048,)
        assert (ch0 == board.osc_get_channel_wave(0, 0, 2048)).all()


@pytest.mark.parametrize("change, message", [
    ({"gains": (60, 70)}, "the board's channel0_gain is 60, recorded 50"),
    ({"delay": 200, "length": 4096}, "samples is 4096, recorded 2048"),
    ({"delay": 200}, "the board's sample_delay is 200, recorded 100"),
    ({"sample_clock": 24000}, "sample_clock gives 24000, recorded 48000"),
])
def test_a_resume_with_other_settings_writes_nothing_to_the_board(board, relay, relayed,
                                                                   tmp_path, change,
                                                                   message):
    path = tmp_path / "run"
    with pytest.raises(ValueError):
        board.campaign(path, 6, stimulus=UartStimulus(
            lambda i: bytes(8) if i < 2 else int("x"), rx_len=8, max_length=8), **SETTINGS)
    before = board.get_configuration()
    with pytest.raises(CampaignError, match=message) as refused:
        relayed.campaign(path, 6, resume=True, stimulus=UartStimulus(
            bytes(8), rx_len=8, max_length=8), **{**SETTINGS, **change})
    assert "nothing was sent to the board" in str(refused.value)
    assert {NAMES[code] for code in relay.commands} <= {"get_bitstream_version",
                                                         "get_configuration"}
    assert board.get_configuration() == before
    assert load_campaign(path).meta["completed"] == 2
