// Test seam of the platform's kernel devices ("/proc/zul/syscall",
// "/proc/zul/timezone"): a test installs its own device object so that requests
// can be observed without the kernel module. Not part of the public interface.
#ifndef VORN_PLATFORM_DEVICE_SEAM_H
#define VORN_PLATFORM_DEVICE_SEAM_H

namespace zult {

class Device {
public:
    virtual ~Device() = default;
    // Opens the device at path; a handle >= 0 or -1 with errno set.
    virtual int open(const char *path) = 0;
    // Issues the request; the ioctl result (-1 with errno on failure).
    virtual int ioctl(int handle, unsigned long request, void *argument) = 0;
    virtual void close(int handle) = 0;
};

// The device in use: the real one unless a test installed another.
Device &currentDevice();
// Installs device (null restores the real one). The caller keeps ownership.
void setDeviceForTest(Device *device);

} // namespace zult

#endif
