/*
 * Routes device requests to the object a test has installed, or otherwise to one static object
 * that forwards straight to the system calls.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

#include "platform/device_seam.h"

namespace zult {
namespace {

class RealDevice : public Device {
public:
    int open(const char *path) override { return ::open(path, O_RDWR | O_CLOEXEC); }
    int ioctl(int handle, unsigned long request, void *argument) override { return ::ioctl(handle, request, argument); }
    void close(int handle) override { ::close(handle); }
};

RealDevice s_realDevice;
std::atomic<Device *> s_device{nullptr};

} // namespace

Device &currentDevice()
{
    // A single load keeps the null check and the dereference on one pointer.
    Device *d = s_device.load();
    return d != nullptr ? *d : s_realDevice;
}

void setDeviceForTest(Device *device)
{
    s_device.store(device);
}

} // namespace zult
