// Black-box test harness: runs a service program as a child process, collects what it prints,
// and talks to it over a loopback socket as a client does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

class Process {
  public:
    // Starts `program` with `args`; `environment` entries ("NAME=value") are added to ours.
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& environment = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Waits until standard output holds `text`. Returns: false on time-out or exit.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = 10s);
    bool wait_for_error(const std::string& text, std::chrono::milliseconds limit = 10s);
    // Waits for the exit status. Returns: nullopt on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s);
    std::string output() const;
    std::string error_output() const;
    void kill();
    pid_t pid() const { return pid_; }

  private:
    bool wait_for(const std::string Process::*stream, const std::string& text,
                  std::chrono::milliseconds limit);
    void pump(int fd, std::string Process::*stream);

    pid_t pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    int open_streams_ = 2;
    std::thread out_thread_;
    std::thread err_thread_;
};

// server-sim on a free port, with the panel rendered to files in a private directory.
class SimServer {
  public:
    explicit SimServer(std::vector<std::string> extra_args = {},
                       std::vector<std::string> environment = {"NO_COLOR=1"});
    std::uint16_t port() const { return port_; }
    Process& process() { return *process_; }
    // The panel as 64 lines of 128 characters ('#' lit), read from the rendering file.
    std::string panel_text() const;
    std::string panel_path() const { return directory_ + "/panel.txt"; }
    std::string png_path() const { return directory_ + "/panel.png"; }

  private:
    std::string directory_;
    std::unique_ptr<Process> process_;
    std::uint16_t port_ = 0;
};

struct Reply {
    std::uint16_t status = 0;
    Bytes payload;
    std::string text() const { return {payload.begin(), payload.end()}; }
};

class Client {
  public:
    explicit Client(std::uint16_t port);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send_raw(const Bytes& bytes);
    // Sends one request frame (magic "QVEX", direction 'S').
    void send(std::uint16_t command, const Bytes& payload = {});
    Reply read_reply(std::chrono::milliseconds limit = 10s);
    Reply call(std::uint16_t command, const Bytes& payload = {});
    // Reads until the peer closes; returns everything received (true if it closed in time).
    bool read_until_closed(Bytes& received, std::chrono::milliseconds limit = 5s);
    void close_send();
    // Closes with a reset instead of the orderly close.
    void reset();
    // Whether any byte of an answer has arrived, without waiting or reading it.
    bool has_answer();

  private:
    bool read_exact(std::uint8_t* data, std::size_t size, std::chrono::milliseconds limit);
    int fd_ = -1;
};

Bytes frame(std::uint16_t command, const Bytes& payload, char direction = 'S',
            const std::string& magic = "QVEX");
Bytes be32(std::uint32_t value);
Bytes be16(std::uint16_t value);
// `a` followed by `b`.
Bytes operator+(Bytes a, const Bytes& b);

// The simulated board's control registers.
constexpr std::uint32_t SIM_CONTROL = 0x43C1F000;

// A uart_transceive payload: answer length, the limit, the bytes to send.
Bytes uart_transfer(std::uint16_t rx_len, std::uint32_t timeout_ms, const Bytes& data);

// A request for reading or writing one register.
Bytes read_register_payload(std::uint32_t base, std::uint32_t offset);
Bytes write_register_payload(std::uint32_t base, std::uint32_t offset, std::uint32_t value);

}  // namespace e2e

namespace e2e {

// Whether columns [start, end) of text line `line` of a rendered panel show exactly `text` in
// the 8-pixel font, cut at `end`, with nothing lit after it.
bool panel_shows(const std::string& panel, int line, int start, int end, std::string_view text);

}  // namespace e2e
