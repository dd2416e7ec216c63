// The oscilloscope capture engine driver on the simulated board.
#include <gtest/gtest.h>

#include "driver/module/osc.hpp"
#include "sim_board.hpp"
#include "support/log_capture.hpp"

namespace instr_test {
namespace {

using test_support::LogCapture;

// CTL is the base of the capture control window, and each name below is a register inside it. GAIN
// is a register at offset 4 in a separate window. CH0 and CH1 are the bases of the two channel
// sample memories.
constexpr std::uint32_t CTL = 0x43C20000;
constexpr std::uint32_t SINGLE = CTL + 0x08;
constexpr std::uint32_t FORCE = CTL + 0x0C;
constexpr std::uint32_t SAMPLE_LEN = CTL + 0x14;
constexpr std::uint32_t PRE_SAMPLE_LEN = CTL + 0x18;
constexpr std::uint32_t TRIGGER_SOURCE = CTL + 0x1C;
constexpr std::uint32_t TRIGGER_MODE = CTL + 0x20;
constexpr std::uint32_t TRIGGER_EDGE = CTL + 0x24;
constexpr std::uint32_t TRIGGER_LEVEL = CTL + 0x28;
constexpr std::uint32_t GAIN = 0x43C10004;
constexpr std::uint32_t CH0 = 0x10000000;
constexpr std::uint32_t CH1 = 0x20000000;

class OscDriver : public ::testing::Test {
  protected:
    // As in the clock tests, the log is cleared after creation so each test sees only its own
    // accesses.
    void SetUp() override {
        auto created = driver::Osc::create();
        ASSERT_TRUE(created) << created.error().message();
        osc.emplace(std::move(*created));
        board.log.accesses.clear();
    }

    SimBoard board{Wiring::Recorded};
    std::optional<driver::Osc> osc;
};

// The setter rounds the request up to the next multiple of 1024 and writes only that value. So 1
// and 1023 become 1024, 1025 becomes 2048, 0 stays 0, and 0xFFFFFC00 is the largest result.
TEST_F(OscDriver, SampleLengthIsRoundedUpToWholeKilosamples) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 0},
        {1, 1024},
        {1023, 1024},
        {1024, 1024},
        {1025, 2048},
        {2048, 2048},
        {0x7FFFFFF, 0x8000000},
        {0xFFFFFBFF, 0xFFFFFC00},
        {0xFFFFFC00, 0xFFFFFC00},
    };
    for (const auto& [requested, rounded] : cases) {
        SCOPED_TRACE(requested);
        board.log.accesses.clear();
        ASSERT_TRUE(osc->set_sample_length(requested));
        EXPECT_EQ(board.log.accesses, std::vector<Access>{write_of(SAMPLE_LEN, rounded)});
        EXPECT_EQ(osc->get_sample_length(), rounded);
    }
}

// From 0xFFFFFC01 upward, rounding up would reach 2^32, which no 32-bit register holds. These
// requests are refused before any write.
TEST_F(OscDriver, RefusesSampleLengthsWithoutA32BitRoundedValue) {
    for (std::uint32_t requested : {0xFFFFFC01U, 0xFFFFFFFFU}) {
        auto result = osc->set_sample_length(requested);
        ASSERT_FALSE(result) << requested;
        EXPECT_EQ(result.error().message(), "Invalid sample length");
    }
    EXPECT_TRUE(board.log.accesses.empty());
}

// The narrow setter arguments are widened to full words (edge 255 becomes 0xFF, level −1 becomes
// 0xFFFFFFFF). The byte getters keep only the low 8 bits of what they read, so 0x1234 reads as
// 0x34 and 0xFF01 as 0x01.
TEST_F(OscDriver, TriggerSettingsAreWrittenWidenedAndReadBackNarrowed) {
    ASSERT_TRUE(osc->set_trigger_source(3));
    ASSERT_TRUE(osc->set_trigger_mode(1));
    ASSERT_TRUE(osc->set_trigger_edge(255));
    ASSERT_TRUE(osc->set_trigger_edge_level(-1));
    ASSERT_TRUE(osc->set_sample_delay(0xDEADBEEF));
    EXPECT_EQ(
        board.log.accesses,
        (std::vector<Access>{write_of(TRIGGER_SOURCE, 3), write_of(TRIGGER_MODE, 1),
                             write_of(TRIGGER_EDGE, 0xFF), write_of(TRIGGER_LEVEL, 0xFFFFFFFF),
                             write_of(PRE_SAMPLE_LEN, 0xDEADBEEF)}));
    EXPECT_EQ(osc->get_trigger_edge_level(), -1);
    EXPECT_EQ(osc->get_sample_delay(), 0xDEADBEEFU);

    board.memory->store(TRIGGER_SOURCE, 0x1234);
    board.memory->store(TRIGGER_MODE, 0xFF01);
    board.memory->store(TRIGGER_EDGE, 0x102);
    EXPECT_EQ(osc->get_trigger_source(), 0x34);
    EXPECT_EQ(osc->get_trigger_mode(), 0x01);
    EXPECT_EQ(osc->get_trigger_edge(), 0x02);
}

// The 16-bit level is sign-extended into the 32-bit register: −100 becomes 0xFFFFFF9C and −32768
// becomes 0xFFFF8000. The getter turns that word back into the same int16.
TEST_F(OscDriver, EdgeLevelIsSignExtended) {
    const std::pair<std::int16_t, std::uint32_t> cases[] = {
        {-1, 0xFFFFFFFF}, {-100, 0xFFFFFF9C}, {-32768, 0xFFFF8000}, {32767, 0x7FFF}, {0, 0},
    };
    for (const auto& [level, word] : cases) {
        SCOPED_TRACE(level);
        ASSERT_TRUE(osc->set_trigger_edge_level(level));
        EXPECT_EQ(board.memory->load(TRIGGER_LEVEL), word);
        EXPECT_EQ(osc->get_trigger_edge_level(), level);
    }
}

// Each strobe writes all ones and then zero to its register, so the register is left at 0
// afterwards.
TEST_F(OscDriver, StrobesArePulsedAndLeftAtZero) {
    ASSERT_TRUE(osc->single());
    ASSERT_TRUE(osc->force());
    EXPECT_EQ(board.log.accesses,
              (std::vector<Access>{write_of(SINGLE, 0xFFFFFFFF), write_of(SINGLE, 0),
                                   write_of(FORCE, 0xFFFFFFFF), write_of(FORCE, 0)}));
    EXPECT_EQ(board.memory->load(SINGLE), 0U);
    EXPECT_EQ(board.memory->load(FORCE), 0U);
}

// The status register is returned unchanged, high bit included.
TEST_F(OscDriver, TriggerStatusIsPassedOnWhole) {
    board.memory->store(CTL, 0x80000003);
    EXPECT_EQ(osc->get_trigger_status(), 0x80000003U);
}

// For example, 1 % gives 2.55, which truncates to 2. 50 % gives 127.5, which becomes 127, and 100
// % gives 255. Channel 0's byte sits in bits 8–15 and channel 1's in bits 0–7. Bit 24 is channel
// 1's strobe, because it was written last and each update clears the top byte first.
TEST_F(OscDriver, PercentGainScalesBy255Hundredths) {
    // raw = trunc(gain x 2.55) in single precision.
    const std::pair<std::uint8_t, std::uint8_t> cases[] = {
        {0, 0}, {1, 2}, {2, 5}, {3, 7}, {4, 10}, {5, 12}, {50, 127}, {99, 252}, {100, 255},
    };
    for (const auto& [percent, raw] : cases) {
        SCOPED_TRACE(int{percent});
        // GAIN is reset for each case so that bytes from the previous percent cannot remain.
        board.memory->store(GAIN, 0);
        ASSERT_TRUE(osc->set_channel_gain(0, percent));
        ASSERT_TRUE(osc->set_channel_gain(1, percent));
        EXPECT_EQ(board.memory->load(GAIN), (1U << 24) | (std::uint32_t{raw} << 8) | raw);
    }
}

struct GainReadCase {
    std::uint8_t raw0;
    std::uint8_t raw1;
    std::uint8_t percent0;
    std::uint8_t percent1;
};

// For example, raw 1 gives 0.39, which rounds to 0, and raw 2 gives 0.78, which rounds to 1. Raw
// 127 and 128 both give 50, and raw 129 gives 50.59, which rounds to 51. The 0x07AB in the high
// half must not affect the result, and the getter performs exactly one access.
TEST_F(OscDriver, RawGainReadsBackAsRoundedPercent) {
    // percent = round(raw / 2.55) in single precision; bits 16 to 31 belong to others.
    const GainReadCase cases[] = {
        {0, 255, 0, 100}, {1, 2, 0, 1}, {127, 128, 50, 50}, {129, 252, 51, 99}, {255, 0, 100, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.raw0} << "/" << int{c.raw1});
        board.memory->store(GAIN, 0x07AB0000U | (std::uint32_t{c.raw0} << 8) | c.raw1);
        board.log.accesses.clear();
        EXPECT_EQ(osc->get_channel_gain(),
                  (std::pair<std::uint8_t, std::uint8_t>{c.percent0, c.percent1}));
        EXPECT_EQ(board.log.accesses.size(), 1U);
    }
}

// before is the preset GAIN word. dropped and raised are the two words the update must write, in
// that order.
struct GainUpdateCase {
    std::uint8_t channel;
    std::uint32_t before;
    std::uint8_t raw;
    std::uint32_t dropped;
    std::uint32_t raised;
};

// An update reads GAIN, writes it back with bits 24–31 cleared, then writes it again with the
// channel's byte replaced and its strobe raised. For channel 0 from 0x05A5C3E1 with raw 0x7F, the
// writes are 0x00A5C3E1 and then 0x02A57FE1. Bits 16–23 (0xA5) and the other channel's byte are
// kept.
TEST_F(OscDriver, GainUpdateKeepsTheOtherChannelAndRaisesOneStrobe) {
    const GainUpdateCase cases[] = {
        {0, 0x00000000, 0x12, 0x00000000, 0x02001200},
        {0, 0xFFFFFFFF, 0x12, 0x00FFFFFF, 0x02FF12FF},
        {0, 0x05A5C3E1, 0x7F, 0x00A5C3E1, 0x02A57FE1},
        {1, 0x00000000, 0x12, 0x00000000, 0x01000012},
        {1, 0xFFFFFFFF, 0x12, 0x00FFFFFF, 0x01FFFF12},
        {1, 0x06A5C3E1, 0xFF, 0x00A5C3E1, 0x01A5C3FF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << int{c.channel} << " from " << c.before);
        board.memory->store(GAIN, c.before);
        board.log.accesses.clear();
        ASSERT_TRUE(osc->set_channel_gain_raw(c.channel, c.raw));
        EXPECT_EQ(board.log.accesses,
                  (std::vector<Access>{read_of(GAIN, c.before), write_of(GAIN, c.dropped),
                                       write_of(GAIN, c.raised)}));
    }
}

// Writing raw 127 to channel 0 must keep channel 1's 0xFF. Reading back gives 50 % and 100 %.
TEST_F(OscDriver, RawGainOnOneChannelLeavesTheOtherReading) {
    board.memory->store(GAIN, 0xFF);
    ASSERT_TRUE(osc->set_channel_gain_raw(0, 127));
    EXPECT_EQ(osc->get_channel_gain(), (std::pair<std::uint8_t, std::uint8_t>{50, 100}));
}

// Percents above 100 are refused before GAIN is even read. Contrast this with the channel check
// below, which happens after one read.
TEST_F(OscDriver, GainAboveHundredPercentWritesNothing) {
    for (int gain : {101, 200, 255}) {
        auto result = osc->set_channel_gain(0, static_cast<std::uint8_t>(gain));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().messages(), std::vector<std::string>{"Invalid gain value"});
    }
    EXPECT_TRUE(board.log.accesses.empty());
}

// An unknown channel is detected only after GAIN has been read, so exactly one read and no write
// appear. The percent setter behaves the same way; its logged lines show it passing the converted
// value on to set_channel_gain_raw.
TEST_F(OscDriver, UnknownGainChannelIsRefusedAfterOneReadAndNoWrite) {
    board.memory->store(GAIN, 0x1234);
    auto raw = osc->set_channel_gain_raw(2, 10);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message(), "Invalid channel");
    EXPECT_EQ(board.log.accesses, std::vector<Access>{read_of(GAIN, 0x1234)});

    board.log.accesses.clear();
    auto percent = osc->set_channel_gain(7, 10);
    ASSERT_FALSE(percent);
    EXPECT_EQ(percent.error().message(), "Invalid channel");
    EXPECT_EQ(board.log.accesses, std::vector<Access>{read_of(GAIN, 0x1234)});
}

// offset and length count 2-byte samples, not bytes.
struct WaveCase {
    std::uint8_t channel;
    std::uint32_t offset;
    std::uint32_t length;
    const char* error;  // null: the read succeeds
};

// Each channel memory is 0x10000000 bytes, which is 0x8000000 samples. Offset and length are
// doubled into bytes and must satisfy offset + size ≤ 268435456. For example, offset 0x7FFFFFF
// with length 2 gives 268435454 + 4, which is refused. get_wave copies the bytes, while wave_view
// points straight into the channel memory.
TEST_F(OscDriver, WaveReadsTwoBytesPerSampleInsideTheChannelMemory) {
    // Each channel gets a distinct ascending pattern in its first 64 bytes. Its last two bytes are
    // also set, so a read at the very end can be told apart.
    for (const auto& [base, seed] : {std::pair{CH0, 0x11}, std::pair{CH1, 0x55}}) {
        const auto memory = board.memory->memory(base);
        for (std::size_t i = 0; i < 64; ++i) {
            memory[i] = static_cast<std::uint8_t>(seed + i);
        }
        memory[memory.size() - 2] = 0xAB;
        memory[memory.size() - 1] = 0xCD;
    }
    const WaveCase cases[] = {
        {0, 0, 0, nullptr},
        {1, 100, 0, nullptr},
        {1, 0, 4, nullptr},
        {0, 3, 5, nullptr},
        {1, 0x7FFFFFF, 1, nullptr},
        {0, 0x8000000, 0, "AXI invalid offset 268435456 and size 0 , total size: 268435456"},
        {0, 0x7FFFFFF, 2, "AXI invalid offset 268435454 and size 4 , total size: 268435456"},
        {1, 0, 0x8000001, "AXI invalid offset 0 and size 268435458 , total size: 268435456"},
        // Doubled values beyond 32 bits are refused, not wrapped back into the memory.
        {0, 0x80000000, 0, "AXI invalid offset 4294967296 and size 0 , total size: 268435456"},
        {1, 0x80000001, 4, "AXI invalid offset 4294967298 and size 8 , total size: 268435456"},
        {1, 0, 0x80000000, "AXI invalid offset 0 and size 4294967296 , total size: 268435456"},
        {0, 0xFFFFFFFF, 0xFFFFFFFF,
         "AXI invalid offset 8589934590 and size 8589934590 , total size: 268435456"},
        {2, 0, 4, "Invalid channel"},
        {255, 0, 0, "Invalid channel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << int{c.channel} << " offset " << c.offset
                                        << " length " << c.length);
        auto bytes = osc->get_wave(c.channel, c.offset, c.length);
        auto view = osc->wave_view(c.channel, c.offset, c.length);
        if (c.error != nullptr) {
            ASSERT_FALSE(bytes);
            ASSERT_FALSE(view);
            EXPECT_EQ(bytes.error().messages(), std::vector<std::string>{c.error});
            EXPECT_EQ(view.error().messages(), std::vector<std::string>{c.error});
            continue;
        }
        ASSERT_TRUE(bytes) << bytes.error().message();
        ASSERT_TRUE(view) << view.error().message();
        const auto memory = board.memory->memory(c.channel == 0 ? CH0 : CH1);
        // first is the byte position of the first requested sample, taken to be twice the sample
        // offset.
        const std::size_t first = std::size_t{c.offset} * 2;
        ASSERT_EQ(bytes->size(), std::size_t{c.length} * 2);
        EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), memory.begin() + first));
        EXPECT_EQ(view->data(), memory.data() + first);
        EXPECT_EQ(view->size(), bytes->size());
    }
    // Channel 1 is seeded from 0x55, so four samples are the eight bytes 0x55 through 0x5C. The
    // final sample is the two bytes set at the end of its memory.
    const auto first_four = osc->get_wave(1, 0, 4);
    EXPECT_EQ(*first_four, (protocol::Bytes{0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C}));
    EXPECT_EQ(*osc->get_wave(1, 0x7FFFFFF, 1), (protocol::Bytes{0xAB, 0xCD}));
}

// Values are logged in decimal. The edge level read shows the raw word, so −1 appears as
// 4294967295.
TEST_F(OscDriver, LogsEveryOperationWithDecimalValues) {
    LogCapture* logs = LogCapture::instance();
    if (logs == nullptr) {
        GTEST_SKIP() << "another logger owns the process log";
    }
    constexpr const char* target = "driver::module::osc";
    logs->take(target);
    ASSERT_TRUE(osc->set_sample_length(1025));
    ASSERT_TRUE(osc->get_sample_length());
    ASSERT_TRUE(osc->set_trigger_edge_level(-1));
    ASSERT_TRUE(osc->get_trigger_edge_level());
    ASSERT_TRUE(osc->set_channel_gain(1, 50));
    ASSERT_TRUE(osc->get_channel_gain());
    ASSERT_TRUE(osc->single());
    ASSERT_TRUE(osc->get_trigger_status());
    ASSERT_TRUE(osc->get_wave(1, 2, 3));
    ASSERT_TRUE(osc->set_sample_delay(7));
    ASSERT_TRUE(osc->get_sample_delay());
    ASSERT_TRUE(osc->set_trigger_mode(1));
    ASSERT_TRUE(osc->get_trigger_mode());
    ASSERT_TRUE(osc->set_trigger_source(2));
    ASSERT_TRUE(osc->get_trigger_source());
    ASSERT_TRUE(osc->set_trigger_edge(0));
    ASSERT_TRUE(osc->get_trigger_edge());
    ASSERT_TRUE(osc->force());
    EXPECT_EQ(logs->messages(target),
              (std::vector<std::string>{
                  "Starting set_sample_length with sample_length: 1025",
                  "Calculated actual sample length: 2048",
                  "Starting get_sample_length",
                  "Read OSC_CTL_OFFSET_SAMPLE_LEN with value: 2048",
                  "Starting set_trigger_edge_level with level: -1",
                  "Starting get_trigger_edge_level",
                  "Read OSC_CTL_TRIGGER_EDGE_LEVEL with value: 4294967295",
                  "Starting set_channel_gain with channel: 1, gain: 50",
                  "Calculated raw gain: 127",
                  "Starting set_channel_gain_raw with channel: 1, gain: 127",
                  "Starting get_channel_gain",
                  "Starting single",
                  "Starting get_trigger_status",
                  "Read OSC_CTL_OFFSET_STATUS with value: 0",
                  "Starting get_wave with channel: 1, offset: 2, length: 3",
                  "Starting set_sample_delay with delay: 7",
                  "Starting get_sample_delay",
                  "Read OSC_CTL_OFFSET_PRE_SAMPLE_LEN with value: 7",
                  "Starting set_trigger_mode with mode: 1",
                  "Starting get_trigger_mode",
                  "Read OSC_CTL_TRIGGER_MODE with value: 1",
                  "Starting set_trigger_source with source: 2",
                  "Starting get_trigger_source",
                  "Read OSC_CTL_TRIGGER_SOURCE with value: 2",
                  "Starting set_trigger_edge with edge: 0",
                  "Starting get_trigger_edge",
                  "Read OSC_CTL_TRIGGER_EDGE with value: 0",
                  "Starting force",
              }));
}

// A board whose map lacks one of the Osc's ranges: creation fails at that window.
std::unique_ptr<sim::PhysicalMemory> memory_without(std::uint32_t missing) {
    // The gain area is registered at 0x43C10000, with GAIN as a register inside it. Passing GAIN
    // as missing therefore drops that whole area.
    auto memory = std::make_unique<sim::PhysicalMemory>();
    if (missing != CTL) {
        memory->add_register_area(CTL, 0x1000);
    }
    if (missing != GAIN) {
        memory->add_register_area(0x43C10000, 0x10000);
    }
    for (std::uint32_t base : {CH0, CH1}) {
        if (missing != base) {
            memory->add_memory(base, 0x10000000);
        }
    }
    return memory;
}

// Whichever of the four ranges is absent, creation fails with the mmap error and leaves no mapping
// and no descriptor behind. Any windows opened before the failing one must therefore be released.
TEST(OscCreate, ReleasesTheWindowsAlreadyOpenedWhenOneFails) {
    for (std::uint32_t missing : {CTL, CH0, CH1, GAIN}) {
        SCOPED_TRACE(missing);
        SimBoard board{Wiring::Recorded, memory_without(missing)};
        auto osc = driver::Osc::create();
        ASSERT_FALSE(osc);
        EXPECT_EQ(osc.error().message(), "Failed to mmap AXI: EPERM: Operation not permitted");
        EXPECT_EQ(board.platform.live_mappings(), 0U);
        EXPECT_EQ(board.platform.open_descriptors(), 0U);
    }
}

// A successful create holds four mappings but no open descriptor, and accesses no register.
// Leaving the block destroys the Osc, which must unmap all four windows.
TEST(OscCreate, OpensFourWindowsAndWritesNoRegister) {
    SimBoard board{Wiring::Recorded};
    {
        auto osc = driver::Osc::create();
        ASSERT_TRUE(osc);
        EXPECT_EQ(board.platform.live_mappings(), 4U);
        EXPECT_EQ(board.platform.open_descriptors(), 0U);
        EXPECT_TRUE(board.log.accesses.empty());
    }
    EXPECT_EQ(board.platform.live_mappings(), 0U);
}

}  // namespace
}  // namespace instr_test
