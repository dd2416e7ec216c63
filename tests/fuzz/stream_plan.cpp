#include "stream_plan.hpp"

#include <algorithm>

#include "check.hpp"
#include "protocol/frame.hpp"
#include "sim/board_memory.hpp"
#include "sim/buses.hpp"
#include "sim/instruments.hpp"

namespace fuzz {

namespace {

void put32(std::span<std::uint8_t> bytes, std::uint32_t value) {
    bytes[0] = static_cast<std::uint8_t>(value >> 24);
    bytes[1] = static_cast<std::uint8_t>(value >> 16);
    bytes[2] = static_cast<std::uint8_t>(value >> 8);
    bytes[3] = static_cast<std::uint8_t>(value);
}

void put16(std::span<std::uint8_t> bytes, std::uint16_t value) {
    bytes[0] = static_cast<std::uint8_t>(value >> 8);
    bytes[1] = static_cast<std::uint8_t>(value);
}

// The u32 at `offset` of `payload` cut to `limit`, if the payload holds it.
void limit32(std::span<std::uint8_t> payload, std::size_t offset, std::uint32_t limit) {
    if (payload.size() >= offset + 4 && be32(payload.subspan(offset)) > limit) {
        put32(payload.subspan(offset), limit);
    }
}

void limit16(std::span<std::uint8_t> payload, std::size_t offset, std::uint16_t limit) {
    if (payload.size() >= offset + 2 && be16(payload.subspan(offset)) > limit) {
        put16(payload.subspan(offset), limit);
    }
}

bool in_sample_memory(std::uint32_t address) {
    return address >= sim::BOARD_CH0_MEMORY_BASE &&
           address - sim::BOARD_CH0_MEMORY_BASE < 2 * std::uint64_t{sim::BOARD_SAMPLE_MEMORY_SIZE};
}

// WriteRegister: base_addr, offset, value.
void limit_register_write(std::span<std::uint8_t> payload) {
    if (payload.size() < 12) {
        return;
    }
    std::uint32_t base = be32(payload);
    if (in_sample_memory(base)) {
        const std::uint32_t memory = base & ~(sim::BOARD_SAMPLE_MEMORY_SIZE - 1);
        base = memory + (base - memory) % SAMPLE_MEMORY_WRITE_SPAN;
        put32(payload, base);
    }
    const std::uint64_t address = std::uint64_t{base} + be32(payload.subspan(4));
    const auto value = payload.subspan(8);
    if (address == sim::CaptureEngine::BASE + sim::CaptureEngine::SAMPLE_LEN_OFFSET) {
        limit32(payload, 8, MAX_CAPTURE_SAMPLES);
    } else if (address == sim::SIM_CONTROL_BASE + sim::SIM_STAYS_BUSY_OFFSET ||
               address == sim::SIM_CONTROL_BASE + sim::SIM_BUSY_TIME_OFFSET) {
        put32(value, 0);
    } else if (address == sim::SIM_CONTROL_BASE + sim::SIM_ENABLE_FAULT_OFFSET) {
        put32(value, be32(value) | sim::SIM_BUS_ALL);
    }
}

}  // namespace

void limit_request(const protocol::RequestHeader& header, std::span<std::uint8_t> payload) {
    switch (header.command) {
        case 0x0005:  // write_register
            limit_register_write(payload);
            break;
        case 0x0125:  // osc_set_sample_length: U32Wrapper
            limit32(payload, 0, MAX_CAPTURE_SAMPLES);
            break;
        case 0x0130:  // osc_get_channel_wave: channel, offset, length
            limit32(payload, 5, MAX_WAVE_SAMPLES);
            break;
        case 0x023C:  // spi_transceive: is_delay, delay, rx_len, ...
            limit16(payload, 5, MAX_SPI_RX);
            break;
        case 0x024A:  // i2c_transceive: ..., tsf_lens (8 x u16 at 8), ...
            for (std::size_t segment = 0; segment < 8; ++segment) {
                limit16(payload, 8 + 2 * segment, MAX_I2C_SEGMENT);
            }
            break;
        case 0x0263:  // uart_transceive: rx_len, is_trigger, timeout, ...
            limit32(payload, 3, MAX_UART_TIMEOUT_MS);
            break;
        default:
            break;
    }
}

std::span<const std::uint8_t> Plan::payload(const PlannedFrame& frame) const {
    return std::span(bytes).subspan(frame.payload_offset, frame.header.length);
}

std::size_t Plan::answers_due(std::size_t sent) const {
    const auto served =
        std::upper_bound(frames.begin(), frames.end(), sent,
                         [](std::size_t at, const PlannedFrame& frame) { return at < frame.end; });
    const auto count = static_cast<std::size_t>(served - frames.begin());
    return count + (closing_error_at && *closing_error_at <= sent ? 1 : 0);
}

Plan plan_stream(std::span<const std::uint8_t> stream) {
    Plan plan;
    plan.bytes.assign(stream.begin(), stream.end());
    std::size_t at = 0;
    while (plan.bytes.size() - at >= protocol::REQUEST_HEADER_LEN) {
        const auto header = protocol::RequestHeader::parse(std::span(plan.bytes).subspan(at));
        check(header.has_value(), "a complete header does not parse");
        const std::size_t payload_at = at + protocol::REQUEST_HEADER_LEN;
        if (header->magic_code != protocol::MAGIC_CODE) {
            plan.closing_error = "Invalid magic code";
        } else if (header->direction != protocol::DIRECTION_REQUEST) {
            plan.closing_error = "Invalid direction";
        } else if (header->length > protocol::MAX_PAYLOAD_LEN) {
            plan.closing_error = "Payload too large";
        }
        if (!plan.closing_error.empty()) {
            plan.bytes.resize(payload_at);
            plan.closing_error_at = payload_at;
            return plan;
        }
        if (plan.bytes.size() - payload_at < header->length) {
            plan.closing_error = "Read payload error";
            return plan;
        }
        const std::size_t end = payload_at + header->length;
        limit_request(*header, std::span(plan.bytes).subspan(payload_at, header->length));
        plan.frames.push_back({*header, payload_at, end});
        at = end;
    }
    return plan;
}

}  // namespace fuzz
