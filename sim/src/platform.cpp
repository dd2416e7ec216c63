#include "sim/platform.hpp"

#include <sys/mman.h>

#include <cerrno>

namespace sim {

namespace {

// Descriptors of the table share nothing with the process's real ones but their numbering
// style: the lowest free number from here on.
constexpr int FIRST_DESCRIPTOR = 3;

// A shared_ptr that does not own the device: registered devices outlive their descriptors.
std::shared_ptr<DeviceFile> borrow(DeviceFile& device) {
    return std::shared_ptr<DeviceFile>(&device, [](DeviceFile*) {});
}

}  // namespace

int DeviceFile::open(int) {
    return 0;
}

int DeviceFile::ioctl(int, unsigned long, void*) {
    errno = ENOTTY;
    return -1;
}

driver::Mapping DeviceFile::mmap(std::size_t, int, int, off_t) {
    errno = ENODEV;
    return {MAP_FAILED, nullptr};
}

int DeviceFile::munmap(void*, std::size_t) {
    errno = EINVAL;
    return -1;
}

void DeviceFile::closed(int) {}

void SimPlatform::add_device(const std::string& path, DeviceFile& device) {
    std::lock_guard lock(mutex_);
    devices_[path] = &device;
}

void SimPlatform::fail_open(const std::string& path, int error) {
    std::lock_guard lock(mutex_);
    if (error == 0) {
        open_failures_.erase(path);
    } else {
        open_failures_[path] = error;
    }
}

int SimPlatform::insert_locked(std::shared_ptr<DeviceFile> file) {
    int fd = FIRST_DESCRIPTOR;
    for (const auto& [used, unused] : descriptors_) {
        if (used != fd) {
            break;
        }
        ++fd;
    }
    descriptors_.emplace(fd, std::move(file));
    return fd;
}

int SimPlatform::adopt(std::shared_ptr<DeviceFile> file) {
    std::lock_guard lock(mutex_);
    return insert_locked(std::move(file));
}

std::shared_ptr<DeviceFile> SimPlatform::find(int fd) const {
    std::lock_guard lock(mutex_);
    const auto it = descriptors_.find(fd);
    return it == descriptors_.end() ? nullptr : it->second;
}

std::size_t SimPlatform::open_descriptors() const {
    std::lock_guard lock(mutex_);
    return descriptors_.size();
}

std::size_t SimPlatform::live_mappings() const {
    std::lock_guard lock(mutex_);
    return mappings_.size();
}

int SimPlatform::open(const char* path, int flags) {
    std::unique_lock lock(mutex_);
    if (const auto failure = open_failures_.find(path); failure != open_failures_.end()) {
        errno = failure->second;
        return -1;
    }
    const auto it = devices_.find(path);
    if (it == devices_.end()) {
        errno = ENOENT;
        return -1;
    }
    DeviceFile* device = it->second;
    lock.unlock();
    if (const int error = device->open(flags); error != 0) {
        errno = error;
        return -1;
    }
    lock.lock();
    return insert_locked(borrow(*device));
}

int SimPlatform::close(int fd) {
    std::shared_ptr<DeviceFile> file;
    {
        std::lock_guard lock(mutex_);
        const auto it = descriptors_.find(fd);
        if (it == descriptors_.end()) {
            errno = EBADF;
            return -1;
        }
        file = std::move(it->second);
        descriptors_.erase(it);
    }
    file->closed(fd);
    return 0;
}

int SimPlatform::ioctl(int fd, unsigned long request, void* argument) {
    const auto file = find(fd);
    if (!file) {
        errno = EBADF;
        return -1;
    }
    return file->ioctl(fd, request, argument);
}

driver::Mapping SimPlatform::mmap(std::size_t length, int prot, int flags, int fd, off_t offset) {
    const auto file = find(fd);
    if (!file) {
        errno = EBADF;
        return {MAP_FAILED, nullptr};
    }
    driver::Mapping mapping = file->mmap(length, prot, flags, offset);
    if (mapping.address != MAP_FAILED) {
        std::lock_guard lock(mutex_);
        // A mapping outlives its descriptor, so it remembers the device itself. Two windows
        // onto one physical range may share an address, as aliases of the simulated memory.
        mappings_.emplace(mapping.address, file.get());
    }
    return mapping;
}

int SimPlatform::munmap(void* address, std::size_t length) {
    DeviceFile* device = nullptr;
    {
        std::lock_guard lock(mutex_);
        const auto it = mappings_.find(address);
        if (it == mappings_.end()) {
            errno = EINVAL;
            return -1;
        }
        device = it->second;
        mappings_.erase(it);
    }
    return device->munmap(address, length);
}

}  // namespace sim
