"""The settings the console shows and changes: what each accepts, how it is sent to the
board and read back from its configuration, and the panel's status lines derived from the
same configuration."""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from board_client import Board, Configuration

# The frequencies the clock synthesizers accept, in kHz.
CLOCK_TABLE = (4000, 8000, 12000, 24000, 48000, 65000)
# The TGT supply takes 2000 to 4100 mV, in bands of 100 mV named by their lower edge.
SUPPLY_MIN_MV = 2000
SUPPLY_MAX_MV = 4100
# The longest capture the console asks for: 2 x 32 MiB of samples in the browser.
MAX_CONSOLE_LENGTH = 16 * 1024 * 1024

TRIGGER_SOURCES = ("N", "A", "B", "P")
TRIGGER_MODES = ("E", "P")
TRIGGER_EDGES = ("U", "D", "E")


class ValueRefused(ValueError):
    """A value outside what a control accepts; the text names the accepted values."""


@dataclass(frozen=True)
class Field:
    """One number of a setting: an integer from `low` to `high`, or one of `choices`
    ((value, label) pairs)."""

    name: str
    label: str
    low: int = 0
    high: int = 0
    choices: Tuple[Tuple[int, str], ...] = ()
    unit: str = ""

    def accepted(self) -> str:
        """The accepted values, as the page and the refusal texts show them."""
        if self.choices:
            return "one of " + ", ".join(str(value) for value, _ in self.choices)
        return f"{self.low} to {self.high}"

    def check(self, value: object) -> int:
        """`value` as an int; ValueRefused when it is not accepted."""
        if isinstance(value, bool) or not isinstance(value, int):
            raise ValueRefused(f"{self.label}: a whole number, {self.accepted()}")
        if self.choices:
            if value not in (choice for choice, _ in self.choices):
                raise ValueRefused(f"{self.label}: {value} is not {self.accepted()}")
        elif not self.low <= value <= self.high:
            raise ValueRefused(f"{self.label}: {value} is outside {self.accepted()}")
        return value

    def describe(self) -> Dict[str, Any]:
        return {
            "name": self.name, "label": self.label, "low": self.low, "high": self.high,
            "choices": [list(choice) for choice in self.choices], "unit": self.unit,
        }


@dataclass(frozen=True)
class Setting:
    """A control of the page. `kind` is "number", "choice", "slider", "switch" or "group"
    (several fields sent together with one command)."""

    name: str
    group: str
    kind: str
    fields: Tuple[Field, ...]
    send: Callable[[Board, Dict[str, int]], None]
    read: Callable[[Configuration], Any]
    step: int = 1
    note: str = ""

    def check(self, value: object) -> Dict[str, int]:
        """The value as {field name: int}; ValueRefused names the accepted values."""
        if self.kind == "group":
            if not isinstance(value, dict) or set(value) != {f.name for f in self.fields}:
                raise ValueRefused(
                    f"{self.name}: the fields " + ", ".join(f.name for f in self.fields)
                )
            return {f.name: f.check(value[f.name]) for f in self.fields}
        if self.kind == "switch" and isinstance(value, bool):
            value = int(value)
        return {self.fields[0].name: self.fields[0].check(value)}

    def describe(self) -> Dict[str, Any]:
        return {
            "name": self.name, "group": self.group, "kind": self.kind, "step": self.step,
            "note": self.note, "fields": [f.describe() for f in self.fields],
        }


def _choices(labels: Sequence[str]) -> Tuple[Tuple[int, str], ...]:
    return tuple((code, f"{code} {letter}") for code, letter in enumerate(labels))


_CLOCKS = tuple((khz, f"{khz // 1000} MHz") for khz in CLOCK_TABLE)
_SWITCH = ((0, "off"), (1, "on"))


def _one(name: str, group: str, kind: str, label: str, send: Callable[[Board, int], None],
         read: Callable[[Configuration], Any], *, low: int = 0, high: int = 0,
         choices: Tuple[Tuple[int, str], ...] = (), unit: str = "", step: int = 1,
         note: str = "") -> Setting:
    return Setting(
        name, group, kind, (Field("value", label, low, high, choices, unit),),
        lambda board, value: send(board, value["value"]), read, step, note,
    )


def _config(name: str, record: Callable[[Configuration], Any],
            send: Callable[..., None], fields: Tuple[Field, ...]) -> Setting:
    return Setting(
        name, "buses", "group", fields, lambda board, value: send(board, **value),
        lambda config: dataclasses.asdict(record(config)),
    )


def _flag(name: str) -> Field:
    return Field(name, name, choices=((0, "0"), (1, "1")))


SETTINGS: Tuple[Setting, ...] = (
    _one("sample_clock", "osc", "choice", "Sample clock",
         lambda b, v: b.osc_set_sample_clock(v), lambda c: c.osc_clock_value,
         choices=_CLOCKS, unit="kHz"),
    _one("sample_phase", "osc", "number", "Sample clock phase",
         lambda b, v: b.osc_set_sample_clock_phase(v), lambda c: c.osc_sample_phase,
         high=359, unit="°"),
    _one("sample_length", "osc", "number", "Sample length",
         lambda b, v: b.osc_set_sample_length(v), lambda c: c.sample_length,
         low=1, high=MAX_CONSOLE_LENGTH, unit="samples",
         note="the board rounds up to a multiple of 1024"),
    _one("trigger_delay", "osc", "number", "Trigger delay",
         lambda b, v: b.osc_set_trigger_delay(v), lambda c: c.sample_delay,
         high=MAX_CONSOLE_LENGTH, unit="samples", note="samples kept before the trigger"),
    _one("trigger_source", "osc", "choice", "Trigger source",
         lambda b, v: b.osc_set_trigger_source(v), lambda c: c.trigger_source,
         choices=_choices(TRIGGER_SOURCES)),
    _one("trigger_mode", "osc", "choice", "Trigger mode",
         lambda b, v: b.osc_set_trigger_mode(v), lambda c: c.trigger_mode,
         choices=_choices(TRIGGER_MODES)),
    _one("trigger_edge", "osc", "choice", "Trigger edge",
         lambda b, v: b.osc_set_trigger_edge(v), lambda c: c.trigger_edge,
         choices=_choices(TRIGGER_EDGES)),
    _one("trigger_level", "osc", "number", "Trigger level",
         lambda b, v: b.osc_set_trigger_edge_level(v), lambda c: c.trigger_edge_level,
         low=-32768, high=32767),
    _one("channel0_gain", "osc", "number", "CH0 gain",
         lambda b, v: b.osc_set_channel_gain(0, v), lambda c: c.channel0_gain,
         high=100, unit="%"),
    _one("channel1_gain", "osc", "number", "CH1 gain",
         lambda b, v: b.osc_set_channel_gain(1, v), lambda c: c.channel1_gain,
         high=100, unit="%"),
    _one("channel_enable", "osc", "choice", "Channels enabled",
         lambda b, v: b.osc_set_channel_enable(v),
         lambda c: c.channel0_enable | c.channel1_enable << 1,
         choices=((0, "none"), (1, "CH0"), (2, "CH1"), (3, "CH0 and CH1")),
         note="shown on the panel; the board always reports both"),
    _one("tgt_voltage_enable", "tgt", "switch", "TGT supply on",
         lambda b, v: b.tgt_set_voltage_enable(v), lambda c: int(c.tgt_voltage_enable != 0),
         choices=_SWITCH),
    _one("tgt_voltage", "tgt", "slider", "TGT voltage",
         lambda b, v: b.tgt_set_voltage_value(v), lambda c: c.tgt_voltage_value,
         low=SUPPLY_MIN_MV, high=SUPPLY_MAX_MV, unit="mV", step=100,
         note="reported as the lower edge of its 100 mV band"),
    _one("tgt_clock_enable", "tgt", "switch", "TGT clock on",
         lambda b, v: b.tgt_set_clock_enable(v), lambda c: int(c.tgt_clock_enable != 0),
         choices=_SWITCH),
    _one("tgt_clock", "tgt", "choice", "TGT clock",
         lambda b, v: b.tgt_set_clock_value(v), lambda c: c.tgt_clock_value,
         choices=_CLOCKS, unit="kHz"),
    _one("uart_enable", "buses", "switch", "UART",
         lambda b, v: b.uart_enable(v), lambda c: int(c.uart_enable != 0), choices=_SWITCH),
    _config("uart_config", lambda c: c.uart_config, Board.uart_config, (
        Field("stop_bits", "stop_bits", 0, 2), Field("parity", "parity", 0, 4),
        Field("bytesize", "bytesize", 5, 8), Field("baudrate", "baudrate", 0, 255))),
    _one("spi_enable", "buses", "switch", "SPI",
         lambda b, v: b.spi_enable(v), lambda c: int(c.spi_enable != 0), choices=_SWITCH),
    _config("spi_config", lambda c: c.spi_config, Board.spi_config, (
        Field("psc", "psc", 0, 0xFFFF), _flag("cpol"), _flag("cpha"), _flag("mode"),
        _flag("csn_delay"))),
    _one("i2c_enable", "buses", "switch", "I2C",
         lambda b, v: b.i2c_enable(v), lambda c: int(c.i2c_enable != 0), choices=_SWITCH),
    _config("i2c_config", lambda c: c.i2c_config, Board.i2c_config, (
        Field("addr", "addr", 0, 0xFF), Field("speed", "speed", 0, 4))),
)

SETTINGS_BY_NAME: Dict[str, Setting] = {setting.name: setting for setting in SETTINGS}


def values(config: Configuration) -> Dict[str, Any]:
    """What each control shows for this configuration."""
    return {setting.name: setting.read(config) for setting in SETTINGS}


# ---- the panel ----------------------------------------------------------------------------

@dataclass(frozen=True)
class PanelField:
    """Text drawn on the panel's text `line` (0 to 7) from pixel column `start`, cut at
    `end` (exclusive); 6 pixel columns per character."""

    line: int
    start: int
    end: int
    text: str


PANEL_COLUMNS = 128
CHARACTER_WIDTH = 6


def _letter(letters: Sequence[str], code: int) -> str:
    return letters[code] if 0 <= code < len(letters) else "?"


def _volts(millivolts: int) -> str:
    # Single-precision quotient written with one decimal; the exact binary value decides.
    return f"{float(np.float32(millivolts) / np.float32(1000)):.1f}V"


def _kilo_samples(length: int) -> int:
    return int(math.ceil(float(np.float32(length) * np.float32(0.0009765625))))


def _yes_no(on: int) -> str:
    return "Y" if on else "N"


def panel_fields(config: Configuration) -> List[PanelField]:
    """The panel's labels and fields as the service draws them for these settings."""
    c = config
    return [
        PanelField(2, 0, 24, "Tgt:"),
        PanelField(2, 30, 42, _yes_no(c.tgt_voltage_enable)),
        PanelField(2, 42, 72, _volts(c.tgt_voltage_value)),
        PanelField(2, 78, 90, _yes_no(c.tgt_clock_enable)),
        PanelField(2, 90, 128, f"{c.tgt_clock_value // 1000}M"),
        PanelField(3, 24, 48, "UART" if c.uart_enable == 1 else " "),
        PanelField(3, 52, 70, "SPI" if c.spi_enable == 1 else " "),
        PanelField(3, 76, 94, "I2C" if c.i2c_enable == 1 else " "),
        PanelField(5, 0, 24, "OSC:"),
        PanelField(5, 24, 42, f"{c.osc_clock_value // 1000}M"),
        PanelField(5, 46, 64, str(c.osc_sample_phase)),
        PanelField(5, 69, 75, _yes_no(c.channel0_enable)),
        PanelField(5, 79, 97, str(c.channel0_gain)),
        PanelField(5, 101, 107, _yes_no(c.channel1_enable)),
        PanelField(5, 110, 128, str(c.channel1_gain)),
        PanelField(6, 24, 72, f"{_kilo_samples(c.sample_length)}K"),
        PanelField(6, 78, 128, str(c.sample_delay)),
        PanelField(7, 24, 42, _letter(TRIGGER_MODES, c.trigger_mode)),
        PanelField(7, 42, 60, _letter(TRIGGER_SOURCES, c.trigger_source)),
        PanelField(7, 60, 72, _letter(TRIGGER_EDGES, c.trigger_edge)),
        PanelField(7, 72, 128, str(c.trigger_edge_level)),
    ]


def panel_lines(fields: Sequence[PanelField]) -> List[str]:
    """The panel's eight text lines: each field's visible characters at the character cell
    nearest its first pixel column."""
    lines = [[" "] * (PANEL_COLUMNS // CHARACTER_WIDTH) for _ in range(8)]
    for field in fields:
        first = round(field.start / CHARACTER_WIDTH)
        visible = field.text[:math.ceil((field.end - field.start) / CHARACTER_WIDTH)]
        for offset, char in enumerate(visible):
            if first + offset < len(lines[field.line]):
                lines[field.line][first + offset] = char
    return ["".join(line).rstrip() for line in lines]


def panel(config: Optional[Configuration]) -> List[str]:
    """The panel's eight text lines for this configuration; blank lines without one."""
    return panel_lines(panel_fields(config) if config is not None else [])
