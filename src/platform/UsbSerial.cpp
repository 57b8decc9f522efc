#include "platform/UsbSerial.h"

#include <libudev.h>
#include <sys/sysmacros.h>

UsbSerial::UsbSerial() : context(udev_new()) {}

UsbSerial::~UsbSerial()
{
    if (context)
        udev_unref(context);
}

QString UsbSerial::forBlockDevice(unsigned major, unsigned minor) const
{
    if (!context || major == 0)
        return QString();
    struct udev_device *device = udev_device_new_from_devnum(context, 'b', makedev(major, minor));
    if (!device)
        return QString();

    QString serial;
    const char *type = udev_device_get_devtype(device);
    const QByteArray name = udev_device_get_sysname(device);
    // Optical drives ("sr") are block devices of their own type; flash-drive
    // jobs are for disks only.
    const bool isDisk = type && (qstrcmp(type, "disk") == 0 || qstrcmp(type, "partition") == 0);
    if (isDisk && !name.startsWith("sr")) {
        // The parent is owned by the child device and released with it.
        struct udev_device *usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
        if (usb) {
            const char *value = udev_device_get_sysattr_value(usb, "serial");
            if (value)
                serial = QString::fromUtf8(value);
        }
    }
    udev_device_unref(device);
    return serial;
}
