"""Command codes and the records the service reports."""

import struct
from dataclasses import dataclass

DEFAULT_PORT = 9761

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
    addr: int = 0
    speed: int = 0


@dataclass
class SpiConfig:
    psc: int = 0
    cpol: int = 0
    cpha: int = 0
    mode: int = 0
    csn_delay: int = 0


@dataclass
class UartConfig:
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


@dataclass
class Configuration:
    """Every setting of the board, as its registers hold them (nothing is range-checked)."""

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

    SIZE = _CONFIGURATION.size

    @classmethod
    def from_bytes(cls, data):
        v = _CONFIGURATION.unpack(data)
        return cls(
            *v[0:17],
            i2c_config=I2cConfig(*v[17:19]),
            uart_enable=v[19],
            uart_config=UartConfig(*v[20:24]),
            spi_enable=v[24],
            spi_config=SpiConfig(*v[25:30]),
        )
