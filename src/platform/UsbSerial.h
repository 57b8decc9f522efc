#pragma once
// Finds the USB serial number of the disk behind a block device through
// libudev: from the block device up to its usb_device parent, whose "serial"
// attribute is the number a flash-drive job is bound to. Reads sysfs only, so
// it works without a running udev daemon. One object per scan, on the thread
// that scans; not shared between threads.

#include <QString>

struct udev;

class UsbSerial
{
public:
    UsbSerial();
    ~UsbSerial();
    UsbSerial(const UsbSerial &) = delete;
    UsbSerial &operator=(const UsbSerial &) = delete;

    // Empty when the device is unknown, is not a disk or partition on a USB
    // device (an optical drive on USB counts as not a disk), or the USB device
    // reports no serial number.
    QString forBlockDevice(unsigned major, unsigned minor) const;

private:
    struct udev *context;
};
