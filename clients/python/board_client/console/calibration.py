"""The user's calibration of the oscilloscope's channels: volts per count of each channel at
each gain, from a small CSV table, so that the console can draw and measure in volts.

    # channel, gain in percent, volts per sample count
    channel,gain,volts_per_count
    0,50,0.000305
    0,100,0.000153
    1,50,0.000310

Blank lines and lines starting with "#" are skipped; the header line is optional. A gain
between two gains of the table takes the straight line between their values; a gain outside
the table's gains, or a channel without any, has no scale (the console shows counts).
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

FIELDS = ("channel", "gain", "volts_per_count")
# The largest table accepted, in bytes.
MAX_TABLE_BYTES = 64 * 1024


class CalibrationError(ValueError):
    """A table that cannot be used; the text names the line and the field."""


@dataclass
class Calibration:
    """Volts per count by channel: sorted (gain, volts per count) points."""

    points: Dict[int, List[Tuple[int, float]]] = field(default_factory=dict)
    source: str = ""

    def scale(self, channel: int, gain: int) -> Optional[float]:
        """Volts per count of `channel` at `gain` percent, or None where the table does not
        reach."""
        points = self.points.get(channel, [])
        for (low_gain, low), (high_gain, high) in zip(points, points[1:]):
            if low_gain <= gain <= high_gain:
                return low + (high - low) * (gain - low_gain) / (high_gain - low_gain)
        if len(points) == 1 and points[0][0] == gain:
            return points[0][1]
        return None

    def describe(self) -> Dict[str, object]:
        """The table as the page and the downloads show it."""
        return {"source": self.source,
                "points": {str(channel): [list(point) for point in points]
                           for channel, points in sorted(self.points.items())}}


def _number(text: str, line: int, name: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise CalibrationError(f"line {line}: field '{name}': {text!r} is not a number") from None
    if not math.isfinite(value):
        raise CalibrationError(f"line {line}: field '{name}': {text!r} is not a finite number")
    return value


def parse(text: str, source: str = "") -> Calibration:
    """The calibration in `text`; CalibrationError names the line and the field of the first
    problem."""
    if len(text.encode()) > MAX_TABLE_BYTES:
        raise CalibrationError(f"the table is larger than {MAX_TABLE_BYTES} bytes")
    calibration = Calibration(source=source)
    seen: Dict[Tuple[int, int], int] = {}
    for number, raw in enumerate(text.splitlines(), start=1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        cells = [cell.strip() for cell in line.split(",")]
        if [cell.lower() for cell in cells] == list(FIELDS):
            continue
        if len(cells) > len(FIELDS):
            raise CalibrationError(f"line {number}: {len(cells)} fields, expected "
                                   f"{', '.join(FIELDS)}")
        cells += [""] * (len(FIELDS) - len(cells))
        for name, cell in zip(FIELDS, cells):
            if not cell:
                raise CalibrationError(f"line {number}: field '{name}' is missing")
        channel = _number(cells[0], number, "channel")
        if channel not in (0, 1):
            raise CalibrationError(f"line {number}: field 'channel': {cells[0]} is not 0 or 1")
        gain = _number(cells[1], number, "gain")
        if gain != int(gain) or not 0 <= gain <= 100:
            raise CalibrationError(f"line {number}: field 'gain': {cells[1]} is not a whole "
                                   "percentage from 0 to 100")
        volts = _number(cells[2], number, "volts_per_count")
        if volts == 0:
            raise CalibrationError(f"line {number}: field 'volts_per_count' is 0")
        key = (int(channel), int(gain))
        if key in seen:
            raise CalibrationError(f"line {number}: channel {key[0]} at gain {key[1]} is "
                                   f"given on line {seen[key]} already")
        seen[key] = number
        calibration.points.setdefault(key[0], []).append((key[1], volts))
    if not seen:
        raise CalibrationError("the table has no line of channel, gain and volts_per_count")
    for points in calibration.points.values():
        points.sort()
    return calibration
