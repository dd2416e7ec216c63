#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "bus_rig.hpp"
#include "log/log.hpp"

namespace bus_test {

namespace {

constexpr const char* MARK_TARGET = "bus_test::mark";

// Filled by the log writer thread through a stdio cookie, read by the test thread.
struct Sink {
    std::mutex mutex;
    std::condition_variable grown;
    std::string text;
};

Sink& sink() {
    static Sink instance;
    return instance;
}

ssize_t append(void*, const char* bytes, std::size_t size) {
    Sink& s = sink();
    {
        std::lock_guard lock(s.mutex);
        s.text.append(bytes, size);
    }
    s.grown.notify_all();
    return static_cast<ssize_t>(size);
}

bool install_capture() {
    cookie_io_functions_t functions{};
    functions.write = append;
    std::FILE* out = fopencookie(nullptr, "w", functions);
    if (out == nullptr) {
        return false;
    }
    std::setvbuf(out, nullptr, _IONBF, 0);
    auto logger = std::make_unique<logging::Logger>(
        logging::LoggerOptions{.out = out, .color = false, .filter = logging::LevelFilter::Debug});
    logging::Logger* mine = logger.get();
    logging::install(std::move(logger));
    return logging::installed() == mine;
}

}  // namespace

std::vector<std::string> logged(std::string_view target) {
    static const bool installed = install_capture();
    if (!installed) {
        ADD_FAILURE() << "another logger was installed first";
        return {};
    }
    // Lines reach the sink in the order they were logged, so once the mark is there every
    // line before it is too.
    static unsigned sequence = 0;
    const std::string mark = fmt::format("DEBUG {}: {}\n", MARK_TARGET, ++sequence);
    LOG_DEBUG(MARK_TARGET, "{}", sequence);

    Sink& s = sink();
    std::string text;
    {
        std::unique_lock lock(s.mutex);
        // The bound only keeps a broken logger from hanging the suite.
        s.grown.wait_for(lock, std::chrono::seconds(10),
                         [&] { return s.text.find(mark) != std::string::npos; });
        text.swap(s.text);
    }

    const std::string prefix = fmt::format("DEBUG {}: ", target);
    std::vector<std::string> messages;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (line.starts_with(prefix)) {
            messages.emplace_back(line.substr(prefix.size()));
        }
    }
    return messages;
}

}  // namespace bus_test
