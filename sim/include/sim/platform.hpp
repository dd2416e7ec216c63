// The simulated board's side of the platform seam: a table of descriptors onto emulated
// device files ("/dev/mem", "/dev/gpiochip0", line handles), with libc's calling convention.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "driver/core/platform.hpp"

namespace sim {

// An emulated device file. A call it does not support fails as the kernel would.
class DeviceFile {
  public:
    virtual ~DeviceFile() = default;
    // Returns: 0, or the errno the open fails with.
    virtual int open(int flags);
    virtual int ioctl(int fd, unsigned long request, void* argument);
    virtual driver::Mapping mmap(std::size_t length, int prot, int flags, off_t offset);
    virtual int munmap(void* address, std::size_t length);
    // The descriptor `fd` onto this file was closed.
    virtual void closed(int fd);
};

class SimPlatform final : public driver::Platform {
  public:
    // Makes `device` reachable at `path`; the caller keeps it alive.
    void add_device(const std::string& path, DeviceFile& device);
    // Every later open of `path` fails with `error` (0 clears it).
    void fail_open(const std::string& path, int error);

    // Creates a descriptor for a file that only exists behind another one's ioctl (a GPIO line
    // handle). The table owns `file` until the descriptor is closed. Returns: the descriptor.
    int adopt(std::shared_ptr<DeviceFile> file);

    std::size_t open_descriptors() const;
    std::size_t live_mappings() const;

    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* argument) override;
    driver::Mapping mmap(std::size_t length, int prot, int flags, int fd, off_t offset) override;
    int munmap(void* address, std::size_t length) override;

  private:
    int insert_locked(std::shared_ptr<DeviceFile> file);
    std::shared_ptr<DeviceFile> find(int fd) const;

    mutable std::mutex mutex_;
    std::map<std::string, DeviceFile*> devices_;
    std::map<std::string, int> open_failures_;
    std::map<int, std::shared_ptr<DeviceFile>> descriptors_;
    std::multimap<void*, DeviceFile*> mappings_;
};

}  // namespace sim
