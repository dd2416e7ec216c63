/*
 * Routes open, close, ioctl, mmap and munmap through a replaceable Platform object. By default
 * they go straight to the Linux calls. install_platform switches every later platform() call to
 * another provider, which must outlive its use.
 */
#include "driver/core/platform.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace driver {

namespace {

class LinuxPlatform final : public Platform {
  public:
    int open(const char* path, int flags) override { return ::open(path, flags); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* argument) override {
        return ::ioctl(fd, request, argument);
    }
    Mapping mmap(std::size_t length, int prot, int flags, int fd, off_t offset) override {
        // Real Linux mappings carry a null hook.
        return {::mmap(nullptr, length, prot, flags, fd, offset), nullptr};
    }
    int munmap(void* address, std::size_t length) override { return ::munmap(address, length); }
};

std::atomic<Platform*> g_platform{nullptr};

}  // namespace

Platform& linux_platform() {
    static LinuxPlatform provider;
    return provider;
}

Platform& platform() {
    // Acquire pairs with the release store in install_platform, so a provider set up before it was
    // installed is seen complete by any thread that loads its pointer.
    Platform* provider = g_platform.load(std::memory_order_acquire);
    return provider != nullptr ? *provider : linux_platform();
}

void install_platform(Platform& provider) {
    g_platform.store(&provider, std::memory_order_release);
}

}  // namespace driver
