"""The oscilloscope's settings as one value: what each accepts, the command that sets it, and
what get_configuration reports once it is set, so that a caller sends only the settings the
board does not hold already.

Each setter redraws a field of the board's panel (on the board about 10 ms), even when the
value does not change: `Board.capture` and campaigns read the configuration once and send
only the `changes`.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, replace
from typing import Callable, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from board_client.records import (
    CHANNEL_SAMPLES,
    CLOCK_TABLE_KHZ,
    CLOCK_TABLE_TEXT,
    COMMANDS,
    GAIN_MAX_PERCENT,
    PHASE_MAX_DEGREES,
    SUPPLY_MAX_MV,
    SUPPLY_MIN_MV,
    TRIGGER_EDGES,
    TRIGGER_MODES,
    TRIGGER_SOURCES,
    Configuration,
)
from board_client.wire import check_int, i16, u8, u32

#: Settings without which get_configuration may report nothing ("Invalid clock", "Invalid
#: voltage register value"): they are sent first when the board cannot report.
PREREQUISITES = ("sample_clock", "target_clock", "target_voltage")


class Setting(NamedTuple):
    """One setting to bring the board to.

    `name` as the caller gave it ("sample_clock", "gains[0]"), `value` as asked for,
    `command` and `payload` of the setter request, `read` the value get_configuration
    reports for it, `expected` what it reports once the setting is made, `field` the
    Configuration field that holds it (None where it has no single field).
    """

    name: str
    value: object
    command: str
    payload: bytes
    read: Callable[[Configuration], object]
    expected: object
    field: Optional[str]

    @property
    def code(self) -> int:
        """The setter's command code."""
        return COMMANDS[self.command]


def _field(name: str) -> Callable[[Configuration], object]:
    return lambda configuration: getattr(configuration, name)


def setting(name: str, value: object, command: str, payload: bytes, field: str,
            expected: object = None) -> Setting:
    """A Setting reported by the Configuration `field`, expected back as `value` unless
    `expected` says otherwise."""
    return Setting(name, value, command, payload, _field(field),
                   value if expected is None else expected, field)


def _code(name: str, value: object, letters: Sequence[str]) -> int:
    names = ", ".join(f"{code} {letter}" for code, letter in enumerate(letters))
    return check_int(name, value, 0, len(letters) - 1, f"({names})")


def _clock(name: str, value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(
            f"{name} must be an integer (kHz: {CLOCK_TABLE_TEXT}), not {type(value).__name__}"
        )
    if value not in CLOCK_TABLE_KHZ:
        raise ValueError(f"{name}={value} is not accepted: {CLOCK_TABLE_TEXT} kHz")
    return value


def reported_gain(percent: int) -> int:
    """The gain get_configuration reports once `percent` (0 to 100) is set: the board keeps
    a raw level (percent x 2.55, truncated) and reports it divided by 2.55, rounded."""
    raw = min(255, int(np.float32(percent) * np.float32(2.55)))
    back = float(np.float32(raw) / np.float32(2.55))
    return min(255, int(math.floor(back + 0.5)))


def reported_voltage(millivolts: int) -> int:
    """The supply value get_configuration reports once `millivolts` (2000 to 4100) is set:
    the lower edge of its 100 mV band."""
    return min(millivolts // 100 * 100, 4000)


def rounded_length(samples: int) -> int:
    """The sample length the board sets for `samples`: rounded up to a multiple of 1024."""
    return (samples + 1023) // 1024 * 1024


@dataclass(frozen=True)
class Settings:
    """Oscilloscope, clock and target-supply settings; None leaves the board's value.

    - `length`: samples per capture and channel, 1 to 134217728 (rounded up to a multiple
      of 1024 by the board);
    - `sample_clock`, `target_clock`: kHz, one of 4000, 8000, 12000, 24000, 48000, 65000;
    - `target_voltage`: mV, 2000 to 4100 (the board sets bands of 100 mV);
    - `phase`: sample clock phase in whole degrees, 0 to 359;
    - `delay`: samples kept before the trigger, 0 to 4294967295;
    - `source`: trigger source code 0 N, 1 A, 2 B, 3 P; `mode`: 0 E, 1 P;
      `edge`: 0 U (rising), 1 D (falling), 2 E (either);
    - `level`: trigger level, a signed sample value, -32768 to 32767;
    - `gains`: (channel 0, channel 1) in percent, 0 to 100 each, None leaves one.

    A wrong type raises TypeError, a value out of range ValueError, both naming the
    parameter, its unit and the accepted values; nothing is sent before the check.
    """

    length: Optional[int] = None
    sample_clock: Optional[int] = None
    target_clock: Optional[int] = None
    target_voltage: Optional[int] = None
    phase: Optional[int] = None
    delay: Optional[int] = None
    source: Optional[int] = None
    mode: Optional[int] = None
    edge: Optional[int] = None
    level: Optional[int] = None
    gains: Tuple[Optional[int], Optional[int]] = (None, None)

    def __post_init__(self) -> None:
        if self.length is not None:
            check_int("length", self.length, 1, CHANNEL_SAMPLES, "samples")
        if self.sample_clock is not None:
            _clock("sample_clock", self.sample_clock)
        if self.target_clock is not None:
            _clock("target_clock", self.target_clock)
        if self.target_voltage is not None:
            check_int("target_voltage", self.target_voltage, SUPPLY_MIN_MV, SUPPLY_MAX_MV, "mV")
        if self.phase is not None:
            check_int("phase", self.phase, 0, PHASE_MAX_DEGREES, "degrees")
        if self.delay is not None:
            check_int("delay", self.delay, 0, 0xFFFFFFFF, "samples")
        if self.source is not None:
            _code("source", self.source, TRIGGER_SOURCES)
        if self.mode is not None:
            _code("mode", self.mode, TRIGGER_MODES)
        if self.edge is not None:
            _code("edge", self.edge, TRIGGER_EDGES)
        if self.level is not None:
            check_int("level", self.level, -0x8000, 0x7FFF, "(signed sample value)")
        gains: object = self.gains
        if isinstance(gains, (str, bytes)) or not isinstance(gains, Sequence):
            raise TypeError(
                f"gains must be a pair (channel 0, channel 1) of percentages or None, not "
                f"{type(gains).__name__}"
            )
        if len(gains) != 2:
            raise ValueError(f"gains has {len(gains)} values; one per channel (2)")
        for channel in range(2):
            item: object = gains[channel]
            if item is not None:
                check_int(f"gains[{channel}]", item, 0, GAIN_MAX_PERCENT, "percent")
        object.__setattr__(self, "gains", tuple(gains))

    def requests(self) -> List[Setting]:
        """Every given setting, the clocks and the supply first."""
        found: List[Setting] = []
        if self.sample_clock is not None:
            found.append(setting("sample_clock", self.sample_clock, "osc_set_sample_clock",
                                 u32("sample_clock", self.sample_clock), "osc_clock_value"))
        if self.target_clock is not None:
            found.append(setting("target_clock", self.target_clock, "tgt_set_clock_value",
                                 u32("target_clock", self.target_clock), "tgt_clock_value"))
        if self.target_voltage is not None:
            found.append(setting("target_voltage", self.target_voltage,
                                 "tgt_set_voltage_value",
                                 u32("target_voltage", self.target_voltage),
                                 "tgt_voltage_value", reported_voltage(self.target_voltage)))
        if self.phase is not None:
            found.append(setting("phase", self.phase, "osc_set_sample_clock_phase",
                                 u32("phase", self.phase), "osc_sample_phase"))
        if self.length is not None:
            found.append(setting("length", self.length, "osc_set_sample_length",
                                 u32("length", self.length), "sample_length",
                                 rounded_length(self.length)))
        if self.delay is not None:
            found.append(setting("delay", self.delay, "osc_set_trigger_delay",
                                 u32("delay", self.delay), "sample_delay"))
        for name, value, command, field in (
            ("source", self.source, "osc_set_trigger_source", "trigger_source"),
            ("mode", self.mode, "osc_set_trigger_mode", "trigger_mode"),
            ("edge", self.edge, "osc_set_trigger_edge", "trigger_edge"),
        ):
            if value is not None:
                found.append(setting(name, value, command, u8(name, value), field))
        if self.level is not None:
            found.append(setting("level", self.level, "osc_set_trigger_edge_level",
                                 i16("level", self.level), "trigger_edge_level"))
        for channel, gain in enumerate(self.gains):
            if gain is not None:
                found.append(setting(f"gains[{channel}]", gain, "osc_set_channel_gain",
                                     bytes([channel, gain]), f"channel{channel}_gain",
                                     reported_gain(gain)))
        return found


def changes(settings: Sequence[Setting], configuration: Configuration) -> List[Setting]:
    """The settings whose value `configuration` does not report already."""
    return [item for item in settings if item.read(configuration) != item.expected]


def expected_configuration(configuration: Configuration,
                           settings: Sequence[Setting]) -> Configuration:
    """`configuration` as get_configuration will report it once `settings` are made (the
    settings without a single field are left out)."""
    fields = {item.field: item.expected for item in settings if item.field is not None}
    return replace(configuration, **fields)


__all__ = [
    "PREREQUISITES",
    "Setting",
    "Settings",
    "changes",
    "expected_configuration",
    "reported_gain",
    "reported_voltage",
    "rounded_length",
    "setting",
]
