"""Command codes, the values the board accepts, and the records the service reports."""

import struct
from dataclasses import dataclass
from typing import ClassVar

import numpy as np

#: The service's TCP port.
DEFAULT_PORT = 9761

#: The frequencies, in kHz, that the sample clock and the target clock accept.
CLOCK_TABLE_KHZ = (4000, 8000, 12000, 24000, 48000, 65000)
#: "4000, 8000, 12000, 24000, 48000 or 65000".
CLOCK_TABLE_TEXT = ", ".join(str(khz) for khz in CLOCK_TABLE_KHZ[:-1]) + f" or {CLOCK_TABLE_KHZ[-1]}"
#: The target supply's range in mV (set in bands of 100 mV, reported as the band's lower edge).
SUPPLY_MIN_MV = 2000
SUPPLY_MAX_MV = 4100
#: Channel gains are percentages, 0 to this.
GAIN_MAX_PERCENT = 100
#: The sample clock's phase, in whole degrees, 0 to this.
PHASE_MAX_DEGREES = 359
#: Samples one channel's memory holds (256 MiB of 16-bit samples): the longest capture that
#: can be read out.
CHANNEL_SAMPLES = 0x8000000
#: Samples are 16-bit, little-endian, as the sample memory holds them.
SAMPLE_DTYPE = np.dtype("<i2")
#: The trigger codes and the letters the panel shows for them.
TRIGGER_SOURCES = ("N", "A", "B", "P")
TRIGGER_MODES = ("E", "P")
TRIGGER_EDGES = ("U", "D", "E")

COMMANDS = {
    "get_configuration": 0x0001,
    "read_register": 0x0004,
    "write_register": 0x0005,
    "set_log_level": 0x0006,
    "get_bitstream_version": 0x0007,
    "osc_set_channel_enable": 0x0100,
    "osc_set_channel_gain": 0x0104,
    "osc_set_channel_gain_raw": 0x0105,
    "osc_set_sample_clock_phase": 0x0108,
    "osc_set_trigger_delay": 0x0124,
    "osc_set_sample_length": 0x0125,
    "osc_set_single": 0x0126,
    "osc_get_trigger_status": 0x0127,
    "osc_set_sample_clock": 0x0128,
    "osc_set_force": 0x0129,
    "osc_get_channel_wave": 0x0130,
    "osc_set_trigger_source": 0x0150,
    "osc_set_trigger_mode": 0x0151,
    "osc_set_trigger_edge": 0x0152,
    "osc_set_trigger_edge_level": 0x0153,
    "tgt_set_voltage_enable": 0x0200,
    "tgt_set_voltage_value": 0x0201,
    "tgt_set_clock_value": 0x0202,
    "tgt_set_voltage_raw_value": 0x0203,
    "tgt_set_clock_enable": 0x0204,
    "spi_transceive": 0x023C,
    "spi_enable": 0x023D,
    "spi_reset": 0x023E,
    "spi_config": 0x023F,
    "i2c_transceive": 0x024A,
    "i2c_enable": 0x024B,
    "i2c_reset": 0x024C,
    "i2c_config": 0x024D,
    "uart_enable": 0x0260,
    "uart_reset": 0x0261,
    "uart_config": 0x0262,
    "uart_transceive": 0x0263,
    "uart_receive_fifo_remained": 0x0264,
    "uart_receive_fifo_dump": 0x0265,
    "uart_receive_fifo_clear": 0x0266,
}


@dataclass
class I2cConfig:
    """The I2C master's configuration: device `addr` (0 to 255) and `speed` code (0 to 4)."""

    addr: int = 0
    speed: int = 0


@dataclass
class SpiConfig:
    """The SPI master's configuration: prescaler `psc` (0 to 65535), clock polarity `cpol`
    and phase `cpha` (0 or 1), `mode` and chip-select delay `csn_delay` (0 to 255)."""

    psc: int = 0
    cpol: int = 0
    cpha: int = 0
    mode: int = 0
    csn_delay: int = 0


@dataclass
class UartConfig:
    """The UART's configuration codes: `stop_bits`, `parity`, `bytesize`, `baudrate` (0 to
    255 each; the board judges the values)."""

    stop_bits: int = 0
    parity: int = 0
    bytesize: int = 0
    baudrate: int = 0


# The 50-byte answer of get_configuration, big-endian:
#   0 tgt_voltage_enable u8    1 tgt_voltage_value u32   5 tgt_clock_enable u8
#   6 tgt_clock_value u32     10 osc_clock_value u32    14 osc_sample_phase u32
#  18 sample_length u32       22 sample_delay u32       26 channel0_enable u8
#  27 channel0_gain u8        28 channel1_enable u8     29 channel1_gain u8
#  30 trigger_mode u8         31 trigger_source u8      32 trigger_edge u8
#  33 trigger_edge_level i16  35 i2c_enable u8          36 i2c_config (addr, speed)
#  38 uart_enable u8          39 uart_config (stop_bits, parity, bytesize, baudrate)
#  43 spi_enable u8           44 spi_config (psc u16, cpol, cpha, mode, csn_delay)
_CONFIGURATION = struct.Struct(">BIBIIIIIBBBBBBBhBBBBBBBBBHBBBB")
_SCALAR_FIELDS = (
    "tgt_voltage_enable", "tgt_voltage_value", "tgt_clock_enable", "tgt_clock_value",
    "osc_clock_value", "osc_sample_phase", "sample_length", "sample_delay", "channel0_enable",
    "channel0_gain", "channel1_enable", "channel1_gain", "trigger_mode", "trigger_source",
    "trigger_edge", "trigger_edge_level", "i2c_enable",
)


@dataclass
class Configuration:
    """Every setting of the board as its registers hold them (nothing is range-checked):
    the answer of get_configuration.

    Units: `tgt_voltage_value` mV (the lower edge of its 100 mV band), `tgt_clock_value` and
    `osc_clock_value` kHz, `osc_sample_phase` degrees, `sample_length` and `sample_delay`
    samples, the gains percent, `trigger_edge_level` a signed sample value; the enables
    are 0 or 1 (both channel enables always 1 on this board); the trigger codes are
    indices into TRIGGER_SOURCES, TRIGGER_MODES and TRIGGER_EDGES.
    """

    tgt_voltage_enable: int
    tgt_voltage_value: int
    tgt_clock_enable: int
    tgt_clock_value: int
    osc_clock_value: int
    osc_sample_phase: int
    sample_length: int
    sample_delay: int
    channel0_enable: int
    channel0_gain: int
    channel1_enable: int
    channel1_gain: int
    trigger_mode: int
    trigger_source: int
    trigger_edge: int
    trigger_edge_level: int
    i2c_enable: int
    i2c_config: I2cConfig
    uart_enable: int
    uart_config: UartConfig
    spi_enable: int
    spi_config: SpiConfig

    SIZE: ClassVar[int] = _CONFIGURATION.size

    @classmethod
    def from_bytes(cls, data: bytes) -> "Configuration":
        """Decodes the 50-byte record; struct.error for another size."""
        v = _CONFIGURATION.unpack(data)
        scalars = dict(zip(_SCALAR_FIELDS, v[0:17]))
        return cls(**scalars, i2c_config=I2cConfig(*v[17:19]), uart_enable=v[19],
                   uart_config=UartConfig(*v[20:24]), spi_enable=v[24],
                   spi_config=SpiConfig(*v[25:30]))
