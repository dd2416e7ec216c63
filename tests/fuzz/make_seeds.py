#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (corpus/<target>/) and the libFuzzer dictionary
(board.dict) from the command table of docs/protocol.md. Run it again after adding a command or
a record; it replaces the seed files it writes and leaves any others alone.

Seeds of the connection target start with the segment byte (0: the stream in one piece), those
of the records target with the byte that picks the record."""
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent


def request(code, payload=b"", magic=b"QVEX", direction=b"S", length=None):
    length = len(payload) if length is None else length
    return magic + struct.pack(">H", 0) + direction + struct.pack(">HHI", code, 0, length) + payload


def u8(*values):
    return bytes(values)


def u16(value):
    return struct.pack(">H", value)


def u32(value):
    return struct.pack(">I", value)


# name, code, a payload it accepts
COMMANDS = [
    ("get_configuration", 0x0001, b""),
    ("read_register", 0x0004, u32(0x43C10000) + u32(0x0C)),
    ("write_register", 0x0005, u32(0x43C1F000) + u32(0x10) + u32(0x41)),
    ("set_log_level", 0x0006, b"debug"),
    ("get_bitstream_version", 0x0007, b""),
    ("osc_set_channel_enable", 0x0100, u8(0x03)),
    ("osc_set_channel_gain", 0x0104, u8(0, 50)),
    ("osc_set_channel_gain_raw", 0x0105, u8(1, 100)),
    ("osc_set_sample_clock_phase", 0x0108, u32(90)),
    ("osc_set_trigger_delay", 0x0124, u32(256)),
    ("osc_set_sample_length", 0x0125, u32(1024)),
    ("osc_set_single", 0x0126, b""),
    ("osc_get_trigger_status", 0x0127, b""),
    ("osc_set_sample_clock", 0x0128, u32(48000)),
    ("osc_set_force", 0x0129, b""),
    ("osc_get_channel_wave", 0x0130, u8(1) + u32(0) + u32(4)),
    ("osc_set_trigger_source", 0x0150, u8(2)),
    ("osc_set_trigger_mode", 0x0151, u8(1)),
    ("osc_set_trigger_edge", 0x0152, u8(2)),
    ("osc_set_trigger_edge_level", 0x0153, struct.pack(">h", -100)),
    ("tgt_set_voltage_enable", 0x0200, u8(1)),
    ("tgt_set_voltage_value", 0x0201, u32(3300)),
    ("tgt_set_clock_value", 0x0202, u32(24000)),
    ("tgt_set_voltage_raw_value", 0x0203, u8(0xD5)),
    ("tgt_set_clock_enable", 0x0204, u8(1)),
    ("spi_transceive", 0x023C, u8(0) + u32(0) + u16(3) + u8(0) + u8(0x9F)),
    ("spi_enable", 0x023D, u8(1)),
    ("spi_reset", 0x023E, b""),
    ("spi_config", 0x023F, u16(0x1234) + u8(1, 0, 1, 0)),
    ("i2c_transceive", 0x024A,
     u8(0) + u32(0) + u8(1, 1, 0x02) + b"".join(u16(n) for n in (1, 4, 0, 0, 0, 0, 0, 0))
     + u8(0) + u8(0x00)),
    ("i2c_enable", 0x024B, u8(1)),
    ("i2c_reset", 0x024C, b""),
    ("i2c_config", 0x024D, u8(0x50, 2)),
    ("uart_enable", 0x0260, u8(1)),
    ("uart_reset", 0x0261, b""),
    ("uart_config", 0x0262, u8(1, 0, 8, 7)),
    ("uart_transceive", 0x0263, u16(4) + u8(1) + u32(1) + b"ABCD"),
    ("uart_receive_fifo_remained", 0x0264, b""),
    ("uart_receive_fifo_dump", 0x0265, b""),
    ("uart_receive_fifo_clear", 0x0266, b""),
]
CODE = {name: code for name, code, _ in COMMANDS}
PAYLOAD = {name: payload for name, _, payload in COMMANDS}


def frames(*names):
    return b"".join(request(CODE[name], PAYLOAD[name]) for name in names)


CONNECTION = {name: b"\x00" + request(code, payload) for name, code, payload in COMMANDS}
CONNECTION.update({
    "capture": b"\x00" + frames("osc_set_sample_length", "osc_set_channel_gain_raw",
                                "osc_set_single", "osc_get_trigger_status",
                                "osc_get_channel_wave"),
    "clocks_then_configuration": b"\x00" + frames("osc_set_sample_clock", "tgt_set_clock_value",
                                                  "get_configuration"),
    "uart_loopback": b"\x00" + frames("uart_config", "uart_transceive",
                                      "uart_receive_fifo_remained", "uart_receive_fifo_dump"),
    "i2c_eeprom": b"\x00" + frames("i2c_config")
    + request(0x024A, u8(0) + u32(0) + u8(1, 0, 0x00)
              + b"".join(u16(n) for n in (3, 0, 0, 0, 0, 0, 0, 0)) + u8(0) + u8(0x10, 0xAB, 0xCD))
    + frames("i2c_transceive"),
    "segments_of_7": b"\x07" + frames("read_register", "osc_set_trigger_mode",
                                      "uart_receive_fifo_remained"),
    "unsupported_code": b"\x00" + request(0x0002) + frames("read_register"),
    "refused_value": b"\x00" + request(0x0150, u8(4)) + request(0x024D, u8(0x50, 9)),
    "payload_too_short": b"\x00" + request(0x0125, u8(0, 1)) + request(0x0263, u16(1) + u8(0)),
    "invalid_magic": b"\x00" + request(0x0004, magic=b"ABCD") + frames("read_register"),
    "invalid_direction": b"\x00" + frames("read_register") + request(0x0004, direction=b"R"),
    "payload_too_large": b"\x00" + request(0x0006, length=0x100001),
    "largest_payload_cut_short": b"\x00" + request(0x0006, length=0x100000) + b"info",
    "payload_cut_short": b"\x00" + request(0x0004, length=8) + u8(0x43, 0xC1, 0x00),
    "header_cut_short": b"\x00" + frames("get_bitstream_version") + b"QVEX\x00\x00S\x00",
})

# The records target's order (records_fuzzer.cpp), each with a payload it decodes.
RECORDS = [
    ("U8Wrapper", u8(7)),
    ("I16Wrapper", struct.pack(">h", -100)),
    ("U32Wrapper", u32(48000)),
    ("U8Range_0_1", u8(1)),
    ("U8Range_0_2", u8(2)),
    ("U8Range_0_3", u8(3)),
    ("ReadRegister", u32(0x43C10000) + u32(0x0C)),
    ("WriteRegister", u32(0x43C1F000) + u32(0x18) + u32(0)),
    ("ChannelGain", u8(0, 50)),
    ("ChannelWave", u8(1) + u32(0) + u32(4)),
    ("I2cConfig", u8(0x50, 2)),
    ("SpiConfig", u16(0x1234) + u8(1, 0, 1, 0)),
    ("UartConfig", u8(1, 0, 8, 7)),
    ("I2cTransceive", PAYLOAD["i2c_transceive"]),
    ("SpiTransceive", PAYLOAD["spi_transceive"]),
    ("UartTransceive", PAYLOAD["uart_transceive"]),
    ("Configuration", u8(1) + u32(3300) + u8(1) + u32(24000) + u32(48000) + u32(90) + u32(1024)
     + u32(0) + u8(1, 50, 1, 100, 1, 2, 0) + struct.pack(">h", -100) + u8(1, 0x50, 2)
     + u8(1, 1, 0, 8, 7) + u8(1) + u16(0x1234) + u8(1, 0, 1, 0)),
]

RECORD_SEEDS = {name: bytes([index]) + payload for index, (name, payload) in enumerate(RECORDS)}
RECORD_SEEDS.update({
    "UartConfig_bytesize_4": bytes([12]) + u8(1, 0, 4, 7),
    "I2cTransceive_cut_in_tsf_lens": bytes([13]) + PAYLOAD["i2c_transceive"][:11],
    "Configuration_speed_5": bytes([16]) + RECORDS[16][1][:37] + u8(5) + RECORDS[16][1][38:],
})

REQUEST_HEADER = {
    "read_register": frames("read_register"),
    "set_log_level": frames("set_log_level"),
    "fourteen_bytes": frames("get_configuration")[:14],
}


def dictionary():
    entries = [
        ("magic", b"QVEX"),
        ("request", b"S"),
        ("response", b"R"),
        ("marker", b"\x00\x01"),
        ("largest_length", u32(0x100000)),
        ("too_long", u32(0x100001)),
        ("register_block", u32(0x43C10000)),
        ("simulation_control", u32(0x43C1F000)),
        ("capture_block", u32(0x43C20000)),
        ("sample_clock_block", u32(0x43C00000)),
        ("tgt_clock_block", u32(0x43C30000)),
        ("channel0_memory", u32(0x10000000)),
        ("channel1_memory", u32(0x20000000)),
        ("last_sample", u32(0x7FFFFFF)),
        ("sample_count", u32(0x8000000)),
        ("eeprom", b"\x50"),
        ("flash_id", b"\x9F"),
    ]
    entries += [(f"clock_{khz}", u32(khz)) for khz in (4000, 8000, 12000, 24000, 48000, 65000)]
    entries += [(f"level_{name}", name.encode()) for name in ("trace", "debug", "info", "warn",
                                                              "error", "WARN")]
    entries += [(f"header_{name}", request(code)[:11]) for name, code, _ in COMMANDS]
    lines = ["# libFuzzer dictionary of the board protocol (written by make_seeds.py)."]
    for name, value in entries:
        text = "".join(chr(b) if 0x20 <= b < 0x7F and b not in b'"\\' else f"\\x{b:02X}"
                       for b in value)
        lines.append(f'{name}="{text}"')
    return "\n".join(lines) + "\n"


def write(target, seeds):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


def main():
    write("connection", CONNECTION)
    write("records", RECORD_SEEDS)
    write("request_header", REQUEST_HEADER)
    (HERE / "board.dict").write_text(dictionary())


if __name__ == "__main__":
    main()
