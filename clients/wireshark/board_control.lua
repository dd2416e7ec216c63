-- Wireshark dissector for the control protocol of the FPGA test board (TCP port 9761).
--
-- Load it for one run with `wireshark -X lua_script:board_control.lua` (or tshark), or copy it
-- into ~/.local/lib/wireshark/plugins/. The service's port is the preference "board.port"; on
-- any other port a connection is recognised by its first frame (the magic code and a
-- direction byte), so `-o board.port:N` is needed only for a capture that starts inside a
-- frame.
--
-- A connection carries request frames from the client and response frames from the service:
--
--   request   "QVEX" | marker u16 | 'S' | command u16 | reserved[2] | length u32 | payload
--   response  "QVEX" | marker u16 | 'R' | status u16  | length u32               | payload
--
-- Numbers are big-endian, except the oscilloscope samples (int16 little-endian, as stored).
-- A response echoes nothing of its request: the service answers a connection's requests
-- strictly in order, so the n-th response of a connection answers its n-th request.

local board = Proto("board", "FPGA test board control protocol")

local MAGIC = "QVEX"
local REQUEST_HEADER_LEN = 15
local RESPONSE_HEADER_LEN = 13
local MAX_PAYLOAD_LEN = 1048576

local COMMANDS = {
    [0x0001] = "get_configuration",
    [0x0004] = "read_register",
    [0x0005] = "write_register",
    [0x0006] = "set_log_level",
    [0x0007] = "get_bitstream_version",
    [0x0100] = "osc_set_channel_enable",
    [0x0104] = "osc_set_channel_gain",
    [0x0105] = "osc_set_channel_gain_raw",
    [0x0108] = "osc_set_sample_clock_phase",
    [0x0124] = "osc_set_trigger_delay",
    [0x0125] = "osc_set_sample_length",
    [0x0126] = "osc_set_single",
    [0x0127] = "osc_get_trigger_status",
    [0x0128] = "osc_set_sample_clock",
    [0x0129] = "osc_set_force",
    [0x0130] = "osc_get_channel_wave",
    [0x0150] = "osc_set_trigger_source",
    [0x0151] = "osc_set_trigger_mode",
    [0x0152] = "osc_set_trigger_edge",
    [0x0153] = "osc_set_trigger_edge_level",
    [0x0200] = "tgt_set_voltage_enable",
    [0x0201] = "tgt_set_voltage_value",
    [0x0202] = "tgt_set_clock_value",
    [0x0203] = "tgt_set_voltage_raw_value",
    [0x0204] = "tgt_set_clock_enable",
    [0x023C] = "spi_transceive",
    [0x023D] = "spi_enable",
    [0x023E] = "spi_reset",
    [0x023F] = "spi_config",
    [0x024A] = "i2c_transceive",
    [0x024B] = "i2c_enable",
    [0x024C] = "i2c_reset",
    [0x024D] = "i2c_config",
    [0x0260] = "uart_enable",
    [0x0261] = "uart_reset",
    [0x0262] = "uart_config",
    [0x0263] = "uart_transceive",
    [0x0264] = "uart_receive_fifo_remained",
    [0x0265] = "uart_receive_fifo_dump",
    [0x0266] = "uart_receive_fifo_clear",
}

local STATUS_SUCCESS = 0x0000
local STATUS_ERROR = 0x8000
local STATUS_UNSUPPORTED = 0x8001
local STATUSES = {
    [STATUS_SUCCESS] = "Success",
    [0x0001] = "Busy",
    [0x0002] = "TimeOut",
    [STATUS_ERROR] = "Error",
    [STATUS_UNSUPPORTED] = "Unsupported",
}

-- The letters the board's panel shows for the trigger codes.
local TRIGGER_SOURCES = { [0] = "N", [1] = "A", [2] = "B", [3] = "P" }
local TRIGGER_MODES = { [0] = "E", [1] = "P" }
local TRIGGER_EDGES = { [0] = "U", [1] = "D", [2] = "E" }
-- The supply and clock switches take any non-zero byte as on.
local ON_OFF = { { 0, 0, "off" }, { 1, 255, "on" } }

local function units(text)
    return { " " .. text }
end

local f = board.fields
f.magic = ProtoField.string("board.magic", "Magic code")
f.marker = ProtoField.uint16("board.marker", "Marker", base.HEX)
f.direction = ProtoField.char("board.direction", "Direction", base.NONE,
    { [0x53] = "Request", [0x52] = "Response" })
f.command = ProtoField.uint16("board.command", "Command", base.HEX, COMMANDS)
f.reserved = ProtoField.bytes("board.reserved", "Reserved")
f.status = ProtoField.uint16("board.status", "Status", base.HEX, STATUSES)
f.length = ProtoField.uint32("board.length", "Payload length", base.DEC)
f.payload = ProtoField.bytes("board.payload", "Payload")
f.error_text = ProtoField.string("board.error", "Error text", base.UNICODE)

f.request_in = ProtoField.framenum("board.request_in", "Request in frame", base.NONE,
    frametype.REQUEST)
f.response_in = ProtoField.framenum("board.response_in", "Response in frame", base.NONE,
    frametype.RESPONSE)
f.time = ProtoField.relative_time("board.time", "Time since request")

f.base_addr = ProtoField.uint32("board.register.base_addr", "Base address", base.HEX)
f.register_offset = ProtoField.uint32("board.register.offset", "Offset", base.HEX)
f.register_value = ProtoField.uint32("board.register.value", "Value", base.HEX)
f.log_level = ProtoField.string("board.log_level", "Log level")
f.bitstream_version = ProtoField.string("board.bitstream_version", "Bitstream version")

f.channel_enable = ProtoField.uint8("board.channel_enable", "Channel enable", base.HEX)
f.channel0_enabled = ProtoField.bool("board.channel_enable.channel0", "Channel 0", 8, nil, 0x01)
f.channel1_enabled = ProtoField.bool("board.channel_enable.channel1", "Channel 1", 8, nil, 0x02)
f.channel = ProtoField.uint8("board.channel", "Channel")
f.gain = ProtoField.uint8("board.gain", "Gain", base.UNIT_STRING, units("%"))
f.gain_raw = ProtoField.uint8("board.gain_raw", "Raw gain")
f.sample_clock_phase = ProtoField.uint32("board.sample_clock_phase", "Sample clock phase",
    base.UNIT_STRING, units("degrees"))
f.trigger_delay = ProtoField.uint32("board.trigger_delay", "Trigger delay", base.UNIT_STRING,
    units("samples"))
f.sample_length = ProtoField.uint32("board.sample_length", "Sample length", base.UNIT_STRING,
    units("samples"))
f.sample_clock = ProtoField.uint32("board.sample_clock", "Sample clock", base.UNIT_STRING,
    units("kHz"))
f.wave_offset = ProtoField.uint32("board.wave.offset", "First sample")
f.wave_length = ProtoField.uint32("board.wave.length", "Sample count")
f.trigger_status = ProtoField.uint32("board.trigger_status", "Trigger status", base.HEX)
f.trigger_source = ProtoField.uint8("board.trigger_source", "Trigger source", base.DEC,
    TRIGGER_SOURCES)
f.trigger_mode = ProtoField.uint8("board.trigger_mode", "Trigger mode", base.DEC, TRIGGER_MODES)
f.trigger_edge = ProtoField.uint8("board.trigger_edge", "Trigger edge", base.DEC, TRIGGER_EDGES)
f.trigger_edge_level = ProtoField.int16("board.trigger_edge_level", "Trigger edge level")
f.samples = ProtoField.bytes("board.samples", "Samples")
f.sample_count = ProtoField.uint32("board.sample_count", "Samples read")
f.sample_min = ProtoField.int16("board.sample_min", "Lowest sample")
f.sample_max = ProtoField.int16("board.sample_max", "Highest sample")

f.tgt_voltage_enable = ProtoField.uint8("board.tgt.voltage_enable", "TGT supply",
    base.RANGE_STRING, ON_OFF)
f.tgt_voltage = ProtoField.uint32("board.tgt.voltage", "TGT voltage", base.UNIT_STRING, units("mV"))
f.tgt_clock = ProtoField.uint32("board.tgt.clock", "TGT clock", base.UNIT_STRING, units("kHz"))
f.tgt_voltage_raw = ProtoField.uint8("board.tgt.voltage_raw", "TGT supply level code", base.HEX)
f.tgt_clock_enable = ProtoField.uint8("board.tgt.clock_enable", "TGT clock",
    base.RANGE_STRING, ON_OFF)

f.i2c_enable = ProtoField.uint8("board.i2c.enable", "I2C enable")
f.i2c_addr = ProtoField.uint8("board.i2c.addr", "Address", base.HEX)
f.i2c_speed = ProtoField.uint8("board.i2c.speed", "Speed")
f.i2c_is_delay = ProtoField.uint8("board.i2c.is_delay", "Load delay")
f.i2c_delay = ProtoField.uint32("board.i2c.delay", "Delay")
f.i2c_tsf1_count = ProtoField.uint8("board.i2c.tsf1_count", "Segments in the first part")
f.i2c_tsf2_count = ProtoField.uint8("board.i2c.tsf2_count", "Segments in the second part")
f.i2c_tsf_rw = ProtoField.uint8("board.i2c.tsf_rw", "Read segments", base.HEX)
f.i2c_tsf_len = ProtoField.uint16("board.i2c.tsf_len", "Segment length")
f.i2c_is_trigger = ProtoField.uint8("board.i2c.is_trigger", "Trigger")
f.spi_enable = ProtoField.uint8("board.spi.enable", "SPI enable")
f.spi_psc = ProtoField.uint16("board.spi.psc", "Prescaler")
f.spi_cpol = ProtoField.uint8("board.spi.cpol", "Clock polarity")
f.spi_cpha = ProtoField.uint8("board.spi.cpha", "Clock phase")
f.spi_mode = ProtoField.uint8("board.spi.mode", "Chip-select mode")
f.spi_csn_delay = ProtoField.uint8("board.spi.csn_delay", "Chip-select delay")
f.spi_is_delay = ProtoField.uint8("board.spi.is_delay", "Load delay")
f.spi_delay = ProtoField.uint32("board.spi.delay", "Delay")
f.spi_rx_len = ProtoField.uint16("board.spi.rx_len", "Bytes to receive")
f.spi_is_trigger = ProtoField.uint8("board.spi.is_trigger", "Trigger")
f.uart_enable = ProtoField.uint8("board.uart.enable", "UART enable")
f.uart_stop_bits = ProtoField.uint8("board.uart.stop_bits", "Stop bits code")
f.uart_parity = ProtoField.uint8("board.uart.parity", "Parity code")
f.uart_bytesize = ProtoField.uint8("board.uart.bytesize", "Data bits")
f.uart_baudrate = ProtoField.uint8("board.uart.baudrate", "Baud-rate code")
f.uart_rx_len = ProtoField.uint16("board.uart.rx_len", "Bytes to wait for")
f.uart_is_trigger = ProtoField.uint8("board.uart.is_trigger", "Trigger")
f.uart_timeout = ProtoField.uint32("board.uart.timeout", "Time limit", base.UNIT_STRING,
    units("ms"))
f.uart_fifo_count = ProtoField.uint16("board.uart.fifo_count", "Bytes waiting in the receive FIFO")
f.tx_data = ProtoField.bytes("board.tx_data", "Data to send")
f.rx_data = ProtoField.bytes("board.rx_data", "Received data")

-- The get_configuration record, field names as the service names them.
local CONFIG_FIELDS = {
    { "tgt_voltage_enable", 1, ProtoField.uint8, base.DEC },
    { "tgt_voltage_value", 4, ProtoField.uint32, base.UNIT_STRING, units("mV") },
    { "tgt_clock_enable", 1, ProtoField.uint8, base.DEC },
    { "tgt_clock_value", 4, ProtoField.uint32, base.UNIT_STRING, units("kHz") },
    { "osc_clock_value", 4, ProtoField.uint32, base.UNIT_STRING, units("kHz") },
    { "osc_sample_phase", 4, ProtoField.uint32, base.UNIT_STRING, units("degrees") },
    { "sample_length", 4, ProtoField.uint32, base.UNIT_STRING, units("samples") },
    { "sample_delay", 4, ProtoField.uint32, base.UNIT_STRING, units("samples") },
    { "channel0_enable", 1, ProtoField.uint8, base.DEC },
    { "channel0_gain", 1, ProtoField.uint8, base.UNIT_STRING, units("%") },
    { "channel1_enable", 1, ProtoField.uint8, base.DEC },
    { "channel1_gain", 1, ProtoField.uint8, base.UNIT_STRING, units("%") },
    { "trigger_mode", 1, ProtoField.uint8, base.DEC, TRIGGER_MODES },
    { "trigger_source", 1, ProtoField.uint8, base.DEC, TRIGGER_SOURCES },
    { "trigger_edge", 1, ProtoField.uint8, base.DEC, TRIGGER_EDGES },
    { "trigger_edge_level", 2, ProtoField.int16, base.DEC },
    { "i2c_enable", 1, ProtoField.uint8, base.DEC },
    { "uart_enable", 1, ProtoField.uint8, base.DEC },
    { "spi_enable", 1, ProtoField.uint8, base.DEC },
}
local config_field = {}
for _, entry in ipairs(CONFIG_FIELDS) do
    local name, constructor, display, strings = entry[1], entry[3], entry[4], entry[5]
    config_field[name] = constructor("board.config." .. name, name, display, strings)
    f["config_" .. name] = config_field[name]
end

local e = board.experts
e.short_payload = ProtoExpert.new("board.short_payload", "Payload too short for its record",
    expert.group.MALFORMED, expert.severity.ERROR)
e.refused_value = ProtoExpert.new("board.refused_value", "Value the service refuses",
    expert.group.PROTOCOL, expert.severity.WARN)
e.framing = ProtoExpert.new("board.framing_error",
    "Framing error: the service closes the connection",
    expert.group.MALFORMED, expert.severity.ERROR)
e.unsupported = ProtoExpert.new("board.unsupported", "Unsupported command",
    expert.group.PROTOCOL, expert.severity.WARN)
e.error_response = ProtoExpert.new("board.error_response", "Request failed",
    expert.group.RESPONSE_CODE, expert.severity.NOTE)
e.unpaired = ProtoExpert.new("board.unpaired", "Response to a request not in the capture",
    expert.group.SEQUENCE, expert.severity.NOTE)

board.prefs.port = Pref.uint("TCP port", 9761, "TCP port of the board's control service")

-- Payload records: fields in wire order. A field is
--   { name, field, width [, check] }  width 1, 2 or 4 bytes; "rest" takes the remaining bytes;
--   { name, record = RECORD }         an embedded record;
--   { name, field, width, count = N } N values of that width;
--   { name, field, width, bits = { FIELD... } } a value shown with its bit fields.
-- A check { min, max, text } names the values the service accepts and its refusal text.
local function flag(text)
    return { 0, 1, text }
end

local READ_REGISTER = { name = "ReadRegister",
    { "base_addr", f.base_addr, 4 }, { "offset", f.register_offset, 4 } }
local WRITE_REGISTER = { name = "WriteRegister",
    { "base_addr", f.base_addr, 4 }, { "offset", f.register_offset, 4 },
    { "value", f.register_value, 4 } }
local CHANNEL_CHECK = { 0, 1, "Channel must be 0 or 1" }
local CHANNEL_GAIN = { name = "ChannelGain",
    { "channel", f.channel, 1, CHANNEL_CHECK }, { "gain", f.gain, 1 } }
local CHANNEL_GAIN_RAW = { name = "ChannelGain",
    { "channel", f.channel, 1, CHANNEL_CHECK }, { "gain", f.gain_raw, 1 } }
local CHANNEL_WAVE = { name = "ChannelWave",
    { "channel", f.channel, 1, CHANNEL_CHECK }, { "offset", f.wave_offset, 4 },
    { "length", f.wave_length, 4 } }
local I2C_CONFIG = { name = "I2cConfig",
    { "addr", f.i2c_addr, 1 },
    { "speed", f.i2c_speed, 1, { 0, 4, "Speed must be between 0 and 4" } } }
local SPI_CONFIG = { name = "SpiConfig",
    { "psc", f.spi_psc, 2 },
    { "cpol", f.spi_cpol, 1, flag("Cpol must be 0 or 1") },
    { "cpha", f.spi_cpha, 1, flag("Cpha must be 0 or 1") },
    { "mode", f.spi_mode, 1, flag("CS Mode must be 0 or 1") },
    { "csn_delay", f.spi_csn_delay, 1, flag("CSN Delay must be 0 or 1") } }
local UART_CONFIG = { name = "UartConfig",
    { "stop_bits", f.uart_stop_bits, 1, { 0, 2, "StopBits must be between 0 and 2" } },
    { "parity", f.uart_parity, 1, { 0, 4, "Parity must be between 0 and 4" } },
    { "bytesize", f.uart_bytesize, 1, { 5, 8, "ByteSize must be between 5 and 8" } },
    { "baudrate", f.uart_baudrate, 1 } }
local I2C_TRANSCEIVE = { name = "I2cTransceive",
    { "is_delay", f.i2c_is_delay, 1, flag("IsDelay must be 0 or 1") },
    { "delay", f.i2c_delay, 4 },
    { "tsf1_count", f.i2c_tsf1_count, 1 },
    { "tsf2_count", f.i2c_tsf2_count, 1 },
    { "tsf_rw", f.i2c_tsf_rw, 1 },
    { "tsf_lens", f.i2c_tsf_len, 2, count = 8 },
    { "is_trigger", f.i2c_is_trigger, 1, flag("IsTrigger must be 0 or 1") },
    { "tx_data", f.tx_data, "rest" } }
local SPI_TRANSCEIVE = { name = "SpiTransceive",
    { "is_delay", f.spi_is_delay, 1, flag("IsDelay must be 0 or 1") },
    { "delay", f.spi_delay, 4 },
    { "rx_len", f.spi_rx_len, 2 },
    { "is_trigger", f.spi_is_trigger, 1, flag("IsTrigger must be 0 or 1") },
    { "tx_data", f.tx_data, "rest" } }
local UART_TRANSCEIVE = { name = "UartTransceive",
    { "rx_len", f.uart_rx_len, 2 },
    { "is_trigger", f.uart_is_trigger, 1, flag("IsTrigger must be 0 or 1") },
    { "timeout", f.uart_timeout, 4 },
    { "tx_data", f.tx_data, "rest" } }

local function wrapper(name, field, width)
    return { name = name, { "self_0", field, width } }
end
local function range(field, max)
    return { name = "U8Range",
        { "value", field, 1, { 0, max, "Value must be between 0 and " .. max } } }
end

local CONFIGURATION = { name = "Configuration" }
for _, entry in ipairs(CONFIG_FIELDS) do
    local name = entry[1]
    table.insert(CONFIGURATION, { name, config_field[name], entry[2] })
    if name == "i2c_enable" then
        table.insert(CONFIGURATION, { "i2c_config", record = I2C_CONFIG })
    elseif name == "uart_enable" then
        table.insert(CONFIGURATION, { "uart_config", record = UART_CONFIG })
    elseif name == "spi_enable" then
        table.insert(CONFIGURATION, { "spi_config", record = SPI_CONFIG })
    end
end

-- What each command's request payload holds (commands not listed ignore their payload).
local REQUEST_RECORDS = {
    [0x0004] = READ_REGISTER,
    [0x0005] = WRITE_REGISTER,
    [0x0100] = { name = "U8Wrapper", { "self_0", f.channel_enable, 1,
        bits = { f.channel0_enabled, f.channel1_enabled } } },
    [0x0104] = CHANNEL_GAIN,
    [0x0105] = CHANNEL_GAIN_RAW,
    [0x0108] = wrapper("U32Wrapper", f.sample_clock_phase, 4),
    [0x0124] = wrapper("U32Wrapper", f.trigger_delay, 4),
    [0x0125] = wrapper("U32Wrapper", f.sample_length, 4),
    [0x0128] = wrapper("U32Wrapper", f.sample_clock, 4),
    [0x0130] = CHANNEL_WAVE,
    [0x0150] = range(f.trigger_source, 3),
    [0x0151] = range(f.trigger_mode, 1),
    [0x0152] = range(f.trigger_edge, 2),
    [0x0153] = wrapper("I16Wrapper", f.trigger_edge_level, 2),
    [0x0200] = wrapper("U8Wrapper", f.tgt_voltage_enable, 1),
    [0x0201] = wrapper("U32Wrapper", f.tgt_voltage, 4),
    [0x0202] = wrapper("U32Wrapper", f.tgt_clock, 4),
    [0x0203] = wrapper("U8Wrapper", f.tgt_voltage_raw, 1),
    [0x0204] = wrapper("U8Wrapper", f.tgt_clock_enable, 1),
    [0x023C] = SPI_TRANSCEIVE,
    [0x023D] = range(f.spi_enable, 1),
    [0x023F] = SPI_CONFIG,
    [0x024A] = I2C_TRANSCEIVE,
    [0x024B] = range(f.i2c_enable, 1),
    [0x024D] = I2C_CONFIG,
    [0x0260] = range(f.uart_enable, 1),
    [0x0262] = UART_CONFIG,
    [0x0263] = UART_TRANSCEIVE,
}

-- Decodes a record from the start of `tvb` into `tree` as the service reads it: fields in
-- order, each check right after its field. Returns the number of bytes used.
local function dissect_record(record, tvb, offset, tree)
    local start = offset
    for _, entry in ipairs(record) do
        local name, field, width = entry[1], entry[2], entry[3]
        if entry.record then
            local size = 0
            for _, inner in ipairs(entry.record) do
                size = size + inner[3]
            end
            local available = math.min(size, tvb:len() - offset)
            local subtree = tree
            if available > 0 then
                subtree = tree:add(tvb(offset, available), name .. ": " .. entry.record.name)
            end
            offset = offset + dissect_record(entry.record, tvb, offset, subtree)
            if available < size then
                return offset - start
            end
        elseif width == "rest" then
            if tvb:len() > offset then
                tree:add(field, tvb(offset))
                offset = tvb:len()
            end
        else
            for index = 1, entry.count or 1 do
                if tvb:len() - offset < width then
                    tree:add_proto_expert_info(e.short_payload, "While parsing field '" .. name ..
                        "' in " .. record.name .. ": failed to fill whole buffer")
                    return offset - start
                end
                local value_range = tvb(offset, width)
                local item = tree:add(field, value_range)
                for _, bit in ipairs(entry.bits or {}) do
                    item:add(bit, value_range)
                end
                if entry.count then
                    item:prepend_text(name .. "[" .. (index - 1) .. "] ")
                end
                local check = entry[4]
                if check then
                    local value = value_range:uint()
                    if value < check[1] or value > check[2] then
                        item:add_proto_expert_info(e.refused_value, check[3])
                    end
                end
                offset = offset + width
            end
        end
    end
    return offset - start
end

-- Per connection: the requests still waiting for their response, oldest first.
-- Per frame of the protocol (frame number and place in the frame): what pairing found on the
-- first pass, which later passes show.
local pending = {}
local pdus = {}
-- Per connection found by the heuristic: the service's endpoint; and every endpoint where the
-- service was found.
local servers = {}
local services = {}

function board.init()
    pending = {}
    pdus = {}
    servers = {}
    services = {}
end

local function endpoint(address, port)
    return tostring(address) .. ":" .. port
end

-- The connection by its two endpoints in a fixed order, whichever way the packet goes.
local function connection_key(pinfo)
    local a, b = endpoint(pinfo.src, pinfo.src_port), endpoint(pinfo.dst, pinfo.dst_port)
    if a > b then
        a, b = b, a
    end
    return a .. " " .. b
end

-- The connection by its two endpoints, client first. (Field extractors such as tcp.stream
-- yield nothing on a first pass without a tree, so they cannot name it.)
local function connection(pinfo, is_request)
    local client, server = tostring(pinfo.src) .. ":" .. pinfo.src_port,
        tostring(pinfo.dst) .. ":" .. pinfo.dst_port
    if not is_request then
        client, server = server, client
    end
    return client .. " " .. server
end

local function remember_request(pinfo, key, command)
    local queue = pending[connection(pinfo, true)]
    if not queue then
        queue = {}
        pending[connection(pinfo, true)] = queue
    end
    table.insert(queue, { key = key, frame = pinfo.number, time = pinfo.abs_ts, command = command })
    pdus[key] = {}
end

local function pdu_key(pinfo)
    local count = tonumber(pinfo.private.board_pdus or "0") + 1
    pinfo.private.board_pdus = tostring(count)
    return pinfo.number .. ":" .. count, count
end

local function show_info(pinfo, count, text)
    if count == 1 then
        pinfo.cols.info:set(text)
    else
        pinfo.cols.info:append(" | " .. text)
    end
end

local function elapsed(since, now)
    local seconds = math.floor(now - since)
    return NSTime.new(seconds, math.floor((now - since - seconds) * 1e9 + 0.5))
end

local function letter(letters, code)
    return letters[code] or tostring(code)
end

local function on_off(value)
    return value ~= 0 and "on" or "off"
end

-- The main values of a request, for the Info column ("read_register 0x43C10000+0x000C").
local REQUEST_INFO = {
    [0x0004] = function(p) return string.format("0x%08X+0x%04X", p(0, 4):uint(), p(4, 4):uint()) end,
    [0x0005] = function(p)
        return string.format("0x%08X+0x%04X = 0x%08X", p(0, 4):uint(), p(4, 4):uint(),
            p(8, 4):uint())
    end,
    [0x0006] = function(p) return '"' .. p():string(ENC_UTF_8) .. '"' end,
    [0x0100] = function(p)
        local mask = p(0, 1):uint()
        return "CH0 " .. on_off(mask % 2) .. ", CH1 " .. on_off(math.floor(mask / 2) % 2)
    end,
    [0x0104] = function(p) return string.format("CH%d %d %%", p(0, 1):uint(), p(1, 1):uint()) end,
    [0x0105] = function(p) return string.format("CH%d raw %d", p(0, 1):uint(), p(1, 1):uint()) end,
    [0x0108] = function(p) return p(0, 4):uint() .. " degrees" end,
    [0x0124] = function(p) return p(0, 4):uint() .. " samples" end,
    [0x0125] = function(p) return p(0, 4):uint() .. " samples" end,
    [0x0128] = function(p) return p(0, 4):uint() .. " kHz" end,
    [0x0130] = function(p)
        return string.format("CH%d, %d samples from %d", p(0, 1):uint(), p(5, 4):uint(),
            p(1, 4):uint())
    end,
    [0x0150] = function(p) return letter(TRIGGER_SOURCES, p(0, 1):uint()) end,
    [0x0151] = function(p) return letter(TRIGGER_MODES, p(0, 1):uint()) end,
    [0x0152] = function(p) return letter(TRIGGER_EDGES, p(0, 1):uint()) end,
    [0x0153] = function(p) return tostring(p(0, 2):int()) end,
    [0x0200] = function(p) return on_off(p(0, 1):uint()) end,
    [0x0201] = function(p) return p(0, 4):uint() .. " mV" end,
    [0x0202] = function(p) return p(0, 4):uint() .. " kHz" end,
    [0x0203] = function(p) return string.format("code 0x%02X", p(0, 1):uint()) end,
    [0x0204] = function(p) return on_off(p(0, 1):uint()) end,
    [0x023C] = function(p)
        return string.format("send %d bytes, receive %d", p:len() - 8, p(5, 2):uint())
    end,
    [0x023D] = function(p) return on_off(p(0, 1):uint()) end,
    [0x023F] = function(p)
        return string.format("psc %d, cpol %d, cpha %d, mode %d, csn_delay %d", p(0, 2):uint(),
            p(2, 1):uint(), p(3, 1):uint(), p(4, 1):uint(), p(5, 1):uint())
    end,
    [0x024A] = function(p)
        local lens = {}
        for index = 0, 7 do
            local length = p(8 + index * 2, 2):uint()
            if length > 0 then
                table.insert(lens, tostring(length))
            end
        end
        return string.format("send %d bytes, segments %s, reads 0x%02X", p:len() - 25,
            table.concat(lens, ","), p(7, 1):uint())
    end,
    [0x024B] = function(p) return on_off(p(0, 1):uint()) end,
    [0x024D] = function(p)
        return string.format("addr 0x%02X, speed %d", p(0, 1):uint(), p(1, 1):uint())
    end,
    [0x0260] = function(p) return on_off(p(0, 1):uint()) end,
    [0x0262] = function(p)
        return string.format("stop_bits %d, parity %d, bytesize %d, baudrate %d", p(0, 1):uint(),
            p(1, 1):uint(), p(2, 1):uint(), p(3, 1):uint())
    end,
    [0x0263] = function(p)
        return string.format("send %d bytes, receive %d within %d ms", p:len() - 7,
            p(0, 2):uint(), p(3, 4):uint())
    end,
}
-- The payload a request's values need, at least.
local REQUEST_INFO_LENGTH = {
    [0x0004] = 8, [0x0005] = 12, [0x0006] = 1, [0x0100] = 1, [0x0104] = 2, [0x0105] = 2,
    [0x0108] = 4, [0x0124] = 4, [0x0125] = 4, [0x0128] = 4, [0x0130] = 9, [0x0150] = 1,
    [0x0151] = 1, [0x0152] = 1, [0x0153] = 2, [0x0200] = 1, [0x0201] = 4, [0x0202] = 4,
    [0x0203] = 1, [0x0204] = 1, [0x023C] = 8, [0x023D] = 1, [0x023F] = 6, [0x024A] = 25,
    [0x024B] = 1, [0x024D] = 2, [0x0260] = 1, [0x0262] = 4, [0x0263] = 7,
}

local function request_info(command, payload)
    local describe = REQUEST_INFO[command]
    if not describe or not payload or payload:len() < REQUEST_INFO_LENGTH[command] then
        return nil
    end
    return describe(payload)
end

local function dissect_request(tvb, pinfo, tree, key, count)
    local command = tvb(7, 2):uint()
    local length = tvb(11, 4):uint()
    local name = COMMANDS[command] or string.format("unknown command 0x%04X", command)
    tree:add(f.command, tvb(7, 2))
    tree:add(f.reserved, tvb(9, 2))
    tree:add(f.length, tvb(11, 4))
    tree:append_text(", Request: " .. name)
    local info = request_info(command, length > 0 and tvb:len() >= REQUEST_HEADER_LEN + length
        and tvb(REQUEST_HEADER_LEN, length) or nil)
    show_info(pinfo, count, name .. " request" .. (info and (" " .. info) or ""))

    if not pinfo.visited then
        remember_request(pinfo, key, command)
    end
    local pairing = pdus[key]
    if pairing and pairing.response_frame then
        tree:add(f.response_in, pairing.response_frame):set_generated()
    end

    if not COMMANDS[command] then
        tree:add_proto_expert_info(e.unsupported, "Unsupported command: the service answers 0x8001")
    end
    if length == 0 then
        return
    end
    local payload = tvb(REQUEST_HEADER_LEN, length)
    local record = REQUEST_RECORDS[command]
    if command == 0x0006 then
        tree:add_packet_field(f.log_level, payload, ENC_UTF_8)
    elseif record then
        local subtree = tree:add(payload, "Payload: " .. record.name)
        local used = dissect_record(record, payload:tvb(), 0, subtree)
        if used < length then
            subtree:add(f.payload, payload:range(used)):append_text(" (ignored by the service)")
        end
    else
        tree:add(f.payload, payload):append_text(" (ignored by the service)")
    end
end

-- The count, lowest and highest of the samples (int16, little-endian).
local function sample_range(payload)
    local bytes = payload:raw()
    local count = math.floor(#bytes / 2)
    local low, high = nil, nil
    -- string.byte takes a bounded number of values at a time.
    local CHUNK = 4096
    for first = 1, count * 2, CHUNK do
        local last = math.min(first + CHUNK - 1, count * 2)
        local values = { bytes:byte(first, last) }
        for index = 1, #values - 1, 2 do
            local value = values[index] + values[index + 1] * 256
            if value >= 32768 then
                value = value - 65536
            end
            if not low or value < low then
                low = value
            end
            if not high or value > high then
                high = value
            end
        end
    end
    return count, low, high
end

local function dissect_samples(payload, tree)
    tree:add(f.samples, payload)
    local count, low, high = sample_range(payload)
    tree:add(f.sample_count, count):set_generated()
    if count > 0 then
        tree:add(f.sample_min, low):set_generated()
        tree:add(f.sample_max, high):set_generated()
        return string.format("%d samples, %d to %d", count, low, high)
    end
    return "no sample"
end

-- The payload of a successful response, by the command it answers.
-- The payload of a successful response, by the command it answers; each returns the values
-- for the Info column.
local function received(payload, tree)
    tree:add(f.rx_data, payload)
    return payload:len() .. " bytes received"
end

local RESPONSE_DECODERS = {
    [0x0001] = function(payload, tree)
        local subtree = tree:add(payload, "Configuration")
        dissect_record(CONFIGURATION, payload:tvb(), 0, subtree)
        if payload:len() >= 30 then
            return string.format("sample clock %d kHz, %d samples", payload(10, 4):uint(),
                payload(18, 4):uint())
        end
    end,
    [0x0004] = function(payload, tree)
        dissect_record({ name = "register value", { "value", f.register_value, 4 } },
            payload:tvb(), 0, tree)
        if payload:len() >= 4 then
            return string.format("= 0x%08X", payload(0, 4):uint())
        end
    end,
    [0x0007] = function(payload, tree)
        tree:add_packet_field(f.bitstream_version, payload, ENC_UTF_8)
        return '"' .. payload:string(ENC_UTF_8) .. '"'
    end,
    [0x0127] = function(payload, tree)
        dissect_record({ name = "trigger status", { "status", f.trigger_status, 4 } },
            payload:tvb(), 0, tree)
        if payload:len() >= 4 then
            return string.format("= 0x%08X", payload(0, 4):uint())
        end
    end,
    [0x0130] = dissect_samples,
    [0x023C] = received,
    [0x024A] = received,
    [0x0263] = received,
    [0x0264] = function(payload, tree)
        dissect_record({ name = "FIFO count", { "count", f.uart_fifo_count, 2 } },
            payload:tvb(), 0, tree)
        if payload:len() >= 2 then
            return payload(0, 2):uint() .. " bytes waiting"
        end
    end,
    [0x0265] = received,
}

-- What a connection's bytes that are no request are paired with: the framing error the service
-- answers them with.
local FRAMING = -1

-- The texts with which the service answers a malformed request just before it closes.
local FRAMING_ERRORS = {
    ["Invalid magic code"] = true,
    ["Invalid direction"] = true,
    ["Payload too large"] = true,
    ["Read payload error"] = true,
}

-- A payload that does not decode is answered with a prefix and a backtrace-style block around
-- the decode error; its one line form is the prefix, the field's context and the error.
local function error_summary(text)
    local prefix, block = text:match("^([^\n]*)\n(.*)$")
    if not block then
        return text
    end
    block = block:gsub("\27%[%d+m", "")
    local inner = block:match("Error: ([^\n]*)")
    local context = block:match("(While parsing [^\n]*)")
    if inner and context then
        return prefix .. context .. ": " .. inner
    end
    return prefix
end

local function dissect_response(tvb, pinfo, tree, key, count)
    local status = tvb(7, 2):uint()
    local length = tvb(9, 4):uint()
    tree:add(f.status, tvb(7, 2))
    tree:add(f.length, tvb(9, 4))

    if not pinfo.visited then
        local queue = pending[connection(pinfo, false)]
        local request = queue and table.remove(queue, 1)
        if request then
            pdus[key] = { request_frame = request.frame, command = request.command,
                time = elapsed(request.time, pinfo.abs_ts) }
            pdus[request.key].response_frame = pinfo.number
        else
            pdus[key] = {}
        end
    end
    local pairing = pdus[key] or {}
    local command = pairing.command
    local name = nil
    if command == FRAMING then
        name = "framing error"
        command = nil
    elseif command then
        name = COMMANDS[command] or string.format("command 0x%04X", command)
    end
    if pairing.request_frame then
        tree:add(f.request_in, pairing.request_frame):set_generated()
        if command then
            tree:add(f.command, command):set_generated()
        end
        tree:add(f.time, pairing.time):set_generated()
    else
        tree:add_proto_expert_info(e.unpaired)
    end

    local summary = (name or "unpaired") .. " response, " ..
        (STATUSES[status] or string.format("status 0x%04X", status))
    tree:append_text(", Response: " .. summary)
    local payload = length > 0 and tvb(RESPONSE_HEADER_LEN, length) or nil
    if status == STATUS_ERROR and payload then
        local text = payload:string(ENC_UTF_8)
        local item = tree:add_packet_field(f.error_text, payload, ENC_UTF_8)
        local short = error_summary(text)
        summary = summary .. ": " .. short
        if FRAMING_ERRORS[text] then
            item:add_proto_expert_info(e.framing, "Framing error: " .. text)
        else
            item:add_proto_expert_info(e.error_response, short)
        end
    elseif status ~= STATUS_SUCCESS then
        tree:add_proto_expert_info(e.error_response, STATUSES[status] or "Unknown status")
        if payload then
            tree:add(f.payload, payload)
        end
    elseif payload then
        local decode = command and RESPONSE_DECODERS[command]
        local info = nil
        if decode then
            info = decode(payload, tree)
        else
            tree:add(f.payload, payload)
        end
        if info then
            summary = summary .. ": " .. info
        end
    end
    show_info(pinfo, count, summary)
end

-- One whole frame (header and payload) at the start of `tvb`.
local function dissect_frame(tvb, pinfo, root, is_request)
    local tree = root:add(board, tvb())
    local key, count = pdu_key(pinfo)
    tree:add(f.magic, tvb(0, 4))
    tree:add(f.marker, tvb(4, 2))
    tree:add(f.direction, tvb(6, 1))
    if is_request then
        dissect_request(tvb, pinfo, tree, key, count)
    else
        dissect_response(tvb, pinfo, tree, key, count)
    end
end

-- Bytes that do not start with the magic code (a capture that begins inside a frame, or a
-- client's mistake), or a request whose payload the service will not read. The service answers
-- such a request with a framing error and closes, so nothing after it is a frame.
local function dissect_garbage(tvb, pinfo, root, text, is_request)
    local tree = root:add(board, tvb(), "FPGA test board control protocol, not a frame")
    tree:add(f.payload, tvb())
    tree:add_proto_expert_info(e.framing, "Framing error: " .. text)
    local key, count = pdu_key(pinfo)
    if is_request then
        -- The service answers these bytes with the framing error, in turn with the requests
        -- before them.
        if not pinfo.visited then
            remember_request(pinfo, key, FRAMING)
        end
        local pairing = pdus[key]
        if pairing and pairing.response_frame then
            tree:add(f.response_in, pairing.response_frame):set_generated()
        end
    end
    show_info(pinfo, count, text)
end

-- Splits the TCP payload into frames: several frames may share a segment, and a frame may
-- span segments, in which case TCP is asked for the rest.
function board.dissector(tvb, pinfo, root)
    pinfo.cols.protocol = "BOARD"
    local is_request
    local server = servers[connection_key(pinfo)]
    if server then
        is_request = endpoint(pinfo.dst, pinfo.dst_port) == server
    else
        local server_port = pinfo.match_uint ~= 0 and pinfo.match_uint or board.prefs.port
        is_request = pinfo.dst_port == server_port
    end
    local header_len = is_request and REQUEST_HEADER_LEN or RESPONSE_HEADER_LEN
    local length_offset = is_request and 11 or 9
    local offset = 0
    local total = tvb:len()
    while offset < total do
        local remaining = total - offset
        if remaining >= 4 and tvb(offset, 4):string() ~= MAGIC then
            dissect_garbage(tvb(offset):tvb(), pinfo, root, "Invalid magic code", is_request)
            return total
        end
        if remaining < header_len then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            return total
        end
        local direction = tvb(offset + 6, 1):uint()
        if direction ~= (is_request and 0x53 or 0x52) then
            dissect_garbage(tvb(offset):tvb(), pinfo, root, "Invalid direction", is_request)
            return total
        end
        local length = tvb(offset + length_offset, 4):uint()
        if is_request and length > MAX_PAYLOAD_LEN then
            dissect_garbage(tvb(offset):tvb(), pinfo, root, "Payload too large", is_request)
            return total
        end
        if remaining < header_len + length then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = header_len + length - remaining
            return total
        end
        dissect_frame(tvb(offset, header_len + length):tvb(), pinfo, root, is_request)
        offset = offset + header_len + length
    end
    return total
end

local registered_port = board.prefs.port
DissectorTable.get("tcp.port"):add(registered_port, board)

-- A connection on any other port, found by its first frame: the magic code, then the direction
-- byte, which also tells which side is the service. The rest of the connection then goes to the
-- dissector whatever its segments start with.
-- A connection to an endpoint where the service was found already is taken whatever its first
-- bytes, so that a client's malformed first request is shown with the framing error it gets.
local function heuristic(tvb, pinfo, root)
    local server = nil
    if tvb:len() >= 7 and tvb(0, 4):string() == MAGIC then
        local direction = tvb(6, 1):uint()
        if direction == 0x53 then
            server = endpoint(pinfo.dst, pinfo.dst_port)
        elseif direction == 0x52 then
            server = endpoint(pinfo.src, pinfo.src_port)
        end
    elseif services[endpoint(pinfo.dst, pinfo.dst_port)] then
        server = endpoint(pinfo.dst, pinfo.dst_port)
    elseif services[endpoint(pinfo.src, pinfo.src_port)] then
        server = endpoint(pinfo.src, pinfo.src_port)
    end
    if not server then
        return false
    end
    servers[connection_key(pinfo)] = server
    services[server] = true
    pinfo.conversation = board
    board.dissector(tvb, pinfo, root)
    return true
end
board:register_heuristic("tcp", heuristic)

function board.prefs_changed()
    if board.prefs.port ~= registered_port then
        DissectorTable.get("tcp.port"):remove(registered_port, board)
        registered_port = board.prefs.port
        DissectorTable.get("tcp.port"):add(registered_port, board)
    end
end
