// Registers, oscilloscope and target commands as a client sees them, with their effects on the
// simulated board's registers and panel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::uint32_t HW_BASE = 0x43C10000;
constexpr std::uint32_t CAPTURE_BASE = 0x43C20000;

std::uint32_t as_u32(const Bytes& bytes) {
    return (std::uint32_t{bytes.at(0)} << 24) | (std::uint32_t{bytes.at(1)} << 16) |
           (std::uint32_t{bytes.at(2)} << 8) | bytes.at(3);
}

class Board : public ::testing::Test {
  protected:
    std::uint32_t read(std::uint32_t base, std::uint32_t offset) {
        const Reply reply = client_.call(0x0004, read_register_payload(base, offset));
        EXPECT_EQ(reply.status, 0) << reply.text();
        return reply.payload.size() == 4 ? as_u32(reply.payload) : 0;
    }
    Reply call(std::uint16_t command, const Bytes& payload = {}) {
        return client_.call(command, payload);
    }
    bool shows(int line, int start, int end, std::string_view text) {
        return panel_shows(sim_.panel_text(), line, start, end, text);
    }

    SimServer sim_;
    Client client_{sim_.port()};
};

TEST_F(Board, RegistersReadBackWhatWasWritten) {
    ASSERT_EQ(call(0x0005, write_register_payload(CAPTURE_BASE, 0x18, 0xCAFEF00D)).status, 0);
    EXPECT_EQ(read(CAPTURE_BASE, 0x18), 0xCAFEF00DU);
    // Extra payload bytes after the record are ignored.
    Bytes longer = read_register_payload(CAPTURE_BASE, 0x18);
    longer.insert(longer.end(), {1, 2, 3, 4});
    EXPECT_EQ(as_u32(call(0x0004, longer).payload), 0xCAFEF00DU);
}

TEST_F(Board, TheGainRegisterIsTheSupplyLevelRegister) {
    ASSERT_EQ(call(0x0005, write_register_payload(HW_BASE, 0x04, 0x00AB0000)).status, 0);
    ASSERT_EQ(call(0x0105, {0x00, 0x7F}).status, 0);
    // Channel 0's raw gain in bits 8-15 and its load strobe; bits 16-23 kept.
    EXPECT_EQ(read(HW_BASE, 0x04), 0x02AB7F00U);
}

TEST_F(Board, RegisterCommandErrors) {
    struct Case {
        std::uint16_t command;
        Bytes payload;
        std::string text;
    };
    const Case cases[] = {
        {0x0004, read_register_payload(HW_BASE, 0xFFFD), "Reading register"},
        {0x0004, read_register_payload(HW_BASE, 0x10000), "Reading register"},
        {0x0004, read_register_payload(HW_BASE, 0x0002), "Reading register"},
        {0x0005, write_register_payload(HW_BASE, 0xFFFE, 1), "Writing register"},
        {0x0004, read_register_payload(HW_BASE + 0x10, 0), "Opening Axi"},
        {0x0004, read_register_payload(0x30000000, 0), "Opening Axi"},
        {0x0004, read_register_payload(0x50000000, 0x10), "Reading register"},
        {0x0005, write_register_payload(0x50000000, 0x20, 1), "Writing register"},
    };
    for (const Case& c : cases) {
        const Reply reply = call(c.command, c.payload);
        EXPECT_EQ(reply.status, 0x8000);
        EXPECT_EQ(reply.text(), c.text);
    }
    EXPECT_EQ(call(0x0004, read_register_payload(HW_BASE, 0xFFFC)).status, 0);

    const Reply short_write = call(0x0005, read_register_payload(CAPTURE_BASE, 0x18));
    EXPECT_EQ(short_write.status, 0x8000);
    EXPECT_THAT(short_write.text(), StartsWith("parse write_register error:\n"));
    EXPECT_THAT(short_write.text(), HasSubstr("While parsing field 'value' in WriteRegister"));
    const Reply short_read = call(0x0004, {0x43, 0xC1, 0x00});
    EXPECT_THAT(short_read.text(), StartsWith("parse read_register error:"));
    EXPECT_THAT(short_read.text(), HasSubstr("While parsing field 'base_addr' in ReadRegister"));
}

TEST_F(Board, OscilloscopeSettingsReachRegistersAndPanel) {
    struct Case {
        std::uint16_t command;
        Bytes payload;
        std::uint32_t offset;  // in the capture control block
        std::uint32_t value;
        int line, start, end;
        std::string shown;
    };
    const Case cases[] = {
        {0x0125, be32(1024), 0x14, 1024, 6, 24, 72, "1K"},
        {0x0125, be32(1025), 0x14, 2048, 6, 24, 72, "2K"},
        {0x0125, be32(0), 0x14, 0, 6, 24, 72, "0K"},
        {0x0124, be32(300), 0x18, 300, 6, 78, 128, "300"},
        {0x0153, {0xFF, 0x9C}, 0x28, 0xFFFFFF9C, 7, 72, 128, "-100"},
        {0x0150, {0x02}, 0x1C, 2, 7, 42, 60, "B"},
        {0x0151, {0x01}, 0x20, 1, 7, 24, 42, "P"},
        {0x0152, {0x02}, 0x24, 2, 7, 60, 72, "E"},
    };
    for (const Case& c : cases) {
        const Reply reply = call(c.command, c.payload);
        ASSERT_EQ(reply.status, 0) << reply.text();
        EXPECT_TRUE(reply.payload.empty());
        EXPECT_EQ(read(CAPTURE_BASE, c.offset), c.value) << c.shown;
        EXPECT_TRUE(shows(c.line, c.start, c.end, c.shown)) << c.shown;
    }
    ASSERT_EQ(call(0x0104, {0x01, 0x05}).status, 0);
    EXPECT_TRUE(shows(5, 110, 128, "5"));
    ASSERT_EQ(call(0x0100, {0x02}).status, 0);
    EXPECT_TRUE(shows(5, 69, 75, "N"));
    EXPECT_TRUE(shows(5, 101, 107, "Y"));
    ASSERT_EQ(call(0x0128, be32(48000)).status, 0);
    EXPECT_TRUE(shows(5, 24, 42, "48M"));
    ASSERT_EQ(call(0x0108, be32(90)).status, 0);
    EXPECT_TRUE(shows(5, 46, 64, "90"));
    // The "OSC:" label keeps its place.
    EXPECT_TRUE(shows(5, 0, 24, "OSC:"));
}

TEST_F(Board, RefusedSettingsAnswerTheirTextAndLeaveThePanelAlone) {
    ASSERT_EQ(call(0x0104, {0x00, 0x07}).status, 0);
    ASSERT_EQ(call(0x0201, be32(3300)).status, 0);
    ASSERT_EQ(call(0x0128, be32(65000)).status, 0);
    const std::string before = sim_.panel_text();
    struct Case {
        std::uint16_t command;
        Bytes payload;
        std::string text;
    };
    const Case cases[] = {
        {0x0104, {0x00, 0x65}, "Setting osc gain 101 on channel 0"},
        {0x0201, be32(1999), "Setting voltage to 1999"},
        {0x0201, be32(4101), "Setting voltage to 4101"},
        {0x0128, be32(50000), "Invalid clock"},
        {0x0202, be32(25000), "Invalid clock"},
        {0x0104, {0x02, 0x05}, "parse channel_gain error:Channel must be 0 or 1 at 0x0"},
        {0x0150, {0x04}, "parse u8 range error:Value must be between 0 and 3 at 0x0"},
        {0x0152, {0xFF}, "parse u8 range error:Value must be between 0 and 2 at 0x0"},
    };
    for (const Case& c : cases) {
        const Reply reply = call(c.command, c.payload);
        EXPECT_EQ(reply.status, 0x8000);
        EXPECT_EQ(reply.text(), c.text);
    }
    EXPECT_EQ(sim_.panel_text(), before);
    EXPECT_THAT(call(0x0125, {}).text(), StartsWith("parse u32 error:"));
    EXPECT_THAT(call(0x0153, {0xFF}).text(), StartsWith("parse u16 error:"));
    EXPECT_THAT(call(0x0130, {0x00, 0x00}).text(),
                HasSubstr("While parsing field 'offset' in ChannelWave"));
}

TEST_F(Board, TargetPowerAndClockShowOnLineTwo) {
    struct Case {
        std::uint16_t command;
        Bytes payload;
        int start, end;
        std::string shown;
    };
    const Case cases[] = {
        {0x0201, be32(3300), 42, 72, "3.3V"},  {0x0201, be32(3250), 42, 72, "3.2V"},
        {0x0201, be32(2000), 42, 72, "2.0V"},  {0x0200, {0x02}, 30, 42, "Y"},
        {0x0200, {0x00}, 30, 42, "N"},         {0x0204, {0x01}, 78, 90, "Y"},
        {0x0202, be32(24000), 90, 128, "24M"},
    };
    for (const Case& c : cases) {
        const Reply reply = call(c.command, c.payload);
        ASSERT_EQ(reply.status, 0) << reply.text();
        EXPECT_TRUE(shows(2, c.start, c.end, c.shown)) << c.shown;
    }
    EXPECT_TRUE(shows(2, 0, 24, "Tgt:"));
    // 3350 mV lies in the 3300 band (level code 0xD5); its single-precision quotient shows 3.3.
    ASSERT_EQ(call(0x0201, be32(3350)).status, 0);
    EXPECT_EQ((read(HW_BASE, 0x04) >> 16) & 0xFF, 0xD5U);
    EXPECT_TRUE(shows(2, 42, 72, "3.3V"));
    // A raw level leaves the voltage field as it was.
    ASSERT_EQ(call(0x0203, {0xF5}).status, 0);
    EXPECT_EQ((read(HW_BASE, 0x04) >> 16) & 0xFF, 0xF5U);
    EXPECT_TRUE(shows(2, 42, 72, "3.3V"));
}

TEST_F(Board, CaptureAndReadOut) {
    ASSERT_EQ(call(0x0125, be32(1024)).status, 0);
    ASSERT_EQ(call(0x0104, {0x01, 50}).status, 0);
    ASSERT_EQ(call(0x0129).status, 0);
    const Reply status = call(0x0127, {0x01, 0x02});
    ASSERT_EQ(status.status, 0);
    ASSERT_EQ(status.payload.size(), 4U);
    EXPECT_NE(as_u32(status.payload), 0U);

    Bytes request{0x01};
    const Bytes offset = be32(0);
    const Bytes length = be32(1024);
    request.insert(request.end(), offset.begin(), offset.end());
    request.insert(request.end(), length.begin(), length.end());
    const Reply wave = call(0x0130, request);
    ASSERT_EQ(wave.status, 0);
    ASSERT_EQ(wave.payload.size(), 2048U);
    EXPECT_NE(wave.payload, Bytes(2048, 0));

    Bytes beyond{0x00};
    const Bytes end = be32(0x8000000);
    beyond.insert(beyond.end(), end.begin(), end.end());
    beyond.insert(beyond.end(), length.begin(), length.end());
    const Reply refused = call(0x0130, beyond);
    EXPECT_EQ(refused.status, 0x8000);
    EXPECT_EQ(refused.text(), "Getting osc wave data on channel 0");
}

// Where no device answers, the access faults: the command is refused with its context and the
// fault as the cause, and the service carries on.
TEST_F(Board, AFaultingRegisterAccessIsAnAnswer) {
    const Reply read = call(0x0004, read_register_payload(0x50000000, 0x10));
    EXPECT_EQ(read.status, 0x8000);
    EXPECT_EQ(read.text(), "Reading register");
    EXPECT_TRUE(sim_.process().wait_for_output(
        "ERROR protocol::error: Caused by: SIGSEGV (invalid access) at physical address "
        "0x50000010"));
    const Reply write = call(0x0005, write_register_payload(0x43C40000, 0xFFFC, 1));
    EXPECT_EQ(write.text(), "Writing register");
    EXPECT_TRUE(sim_.process().wait_for_output("at physical address 0x43C4FFFC"));
    EXPECT_EQ(call(0x0004, read_register_payload(HW_BASE, 0x0C)).status, 0);
}

TEST(BoardFailure, FirstHardwareRequestEndsItsConnectionAndLaterOnesArePoisoned) {
    SimServer sim({"--no-devmem"});
    {
        Client client(sim.port());
        client.send(0x0007);
        Bytes received;
        ASSERT_TRUE(client.read_until_closed(received));
        EXPECT_TRUE(received.empty());
    }
    EXPECT_TRUE(sim.process().wait_for_error(
        "Unable to init driver: Failed to open AXI device: Permission denied (os error 13)"));
    {
        Client client(sim.port());
        client.send(0x0125, be32(1024));
        Bytes received;
        ASSERT_TRUE(client.read_until_closed(received));
        EXPECT_TRUE(received.empty());
    }
    EXPECT_TRUE(sim.process().wait_for_error("Once instance has previously been poisoned"));
    Client client(sim.port());
    const Reply raw = client.call(0x0004, read_register_payload(HW_BASE, 0x0C));
    EXPECT_EQ(raw.status, 0x8000);
    EXPECT_EQ(raw.text(), "Opening Axi");
    EXPECT_EQ(client.call(0x0100, {0x03}).status, 0);
    EXPECT_EQ(client.call(0x0006, {'i', 'n', 'f', 'o'}).status, 0);
}

}  // namespace
}  // namespace e2e
