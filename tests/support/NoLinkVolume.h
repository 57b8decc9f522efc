#pragma once
// Makes every folder of this process behave, while the object lives, as a
// FAT or exFAT volume mounted in user space (fusefat, exfat-fuse) does: a
// rename that refuses to replace is not offered (EINVAL), hard links are
// refused (EPERM), and files without a name cannot be made (EOPNOTSUPP).
// Plain renames, creations and removals work as usual. One object at a time.

class ScopedNoLinkVolume
{
public:
    ScopedNoLinkVolume();
    ~ScopedNoLinkVolume();
    ScopedNoLinkVolume(const ScopedNoLinkVolume &) = delete;
    ScopedNoLinkVolume &operator=(const ScopedNoLinkVolume &) = delete;

    // Calls answered as such a volume answers them since the start.
    int refusedCalls() const;
};
