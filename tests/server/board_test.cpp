// The process-wide board: what a failure to create it does to later requests. Each case runs in
// a child process of its own, since the board is created once per process.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <string>

#include "protocol/error.hpp"
#include "server/handlers.hpp"
#include "sim/simulated_board.hpp"

namespace {

// Requests the bitstream identity through its handler: the identity text, "aborted" when the
// handler ended its connection, or "refused".
std::string identity() {
    try {
        auto answer = server::get_bitstream_version(protocol::Request{});
        if (!answer) {
            return "refused";
        }
        const auto bytes = answer->bytes();
        return {bytes.begin(), bytes.end()};
    } catch (const protocol::AbortConnection&) {
        return "aborted";
    }
}

// Runs the first request while opening the physical-memory device fails with `error`, then the
// next one with the device back. Exits 0 when they went as expected.
[[noreturn]] void first_requests(int error, const std::string& expected_second) {
    sim::SimulatedBoard board;
    board.install();
    board.platform().fail_open("/dev/mem", error);
    const std::string first = identity();
    board.platform().fail_open("/dev/mem", 0);
    const std::string second = identity();
    std::exit(first == "aborted" && second == expected_second ? 0 : 1);
}

struct Case {
    int error;
    const char* cause;
    const char* second;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.cause;
}

class BoardCreation : public ::testing::TestWithParam<Case> {};

// Running out of descriptors or memory passes: the request fails, the next one creates the
// board. Any other failure stays. The message names the handler's file relative to the source
// tree, not where the service was built.
TEST_P(BoardCreation, OnlyAFailureThatPassesLetsTheNextRequestTryAgain) {
    const Case& c = GetParam();
    EXPECT_EXIT(first_requests(c.error, c.second), ::testing::ExitedWithCode(0),
                std::string("^server/src/handler/system\\.cpp:[0-9]+: Unable to init driver: "
                            "Failed to open AXI device: ") +
                    c.cause);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, BoardCreation,
    ::testing::Values(Case{EMFILE, "Too many open files", "Z6-1.4.2-release.118"},
                      Case{ENFILE, "Too many open files in system", "Z6-1.4.2-release.118"},
                      Case{ENOMEM, "Cannot allocate memory", "Z6-1.4.2-release.118"},
                      Case{EACCES, "Permission denied", "aborted"}),
    [](const auto& param_info) { return std::to_string(param_info.param.error); });

}  // namespace
