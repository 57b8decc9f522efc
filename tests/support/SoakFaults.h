#pragma once
// A small disk for the soak's full-disk fault: a tmpfs of a few megabytes
// mounted on a folder (the source, the destination, the job's state or
// the folder behind a share), which fill() fills to the last byte and
// empty() gives back. Unmounted when it goes out of scope. Needs root, as
// the tests have.

#include <QString>

class SoakSmallDisk
{
public:
    SoakSmallDisk(const QString &mountPoint, int megabytes);
    ~SoakSmallDisk();
    SoakSmallDisk(const SoakSmallDisk &) = delete;
    SoakSmallDisk &operator=(const SoakSmallDisk &) = delete;

    bool isValid() const { return mounted; }
    QString why() const { return problem; }
    // A file that takes every free byte of the volume (the volume's own
    // folder, outside the trees the job sees, when given).
    bool fill();
    bool empty();
    bool isFull() const { return full; }

    // The same for any mounted volume: a file at fillerPath that takes its
    // free bytes, and its removal.
    static bool fillVolume(const QString &fillerPath);
    static bool emptyVolume(const QString &fillerPath);

private:
    QString point;
    QString problem;
    bool mounted = false;
    bool full = false;
};
