// The one seam between the hardware layer and the operating system. Axi and Gpio make every
// system call through the installed Platform: on the board it is libc, in the simulated board
// an emulation of the device files. Calls follow libc's convention: -1 (or MAP_FAILED) and errno.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace driver {

// Serves the register accesses of a mapping whose registers have side effects. The board's
// mappings have none, so a register access there stays one barrier and one volatile access.
class RegisterHook {
  public:
    virtual ~RegisterHook() = default;
    virtual std::uint32_t read32(std::uint32_t offset) = 0;
    virtual std::uint16_t read16(std::uint32_t offset) = 0;
    virtual void write32(std::uint32_t offset, std::uint32_t value) = 0;
};

struct Mapping {
    void* address = nullptr;       // MAP_FAILED (with errno set) on failure
    RegisterHook* hook = nullptr;  // null: plain memory-mapped registers
};

class Platform {
  public:
    virtual ~Platform() = default;
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual Mapping mmap(std::size_t length, int prot, int flags, int fd, off_t offset) = 0;
    virtual int munmap(void* address, std::size_t length) = 0;
};

// The Linux provider: libc, no hooks.
Platform& linux_platform();

// The installed provider (the Linux one unless another was installed before first use).
Platform& platform();
// Installs a provider; the caller keeps it alive for as long as the hardware layer is used.
void install_platform(Platform& provider);

}  // namespace driver
