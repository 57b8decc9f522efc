#pragma once
// The destination of a flash-drive job: a folder on the drive that the
// record names by its USB serial number, wherever the drive is mounted now.
// A local side whose root follows the drive's mount point; its database is
// set up anew at the start of every pass, on the mount point the
// availability test has just found. The drive gets a new device number
// whenever it is plugged in, so the drive table, not the device, vouches for
// the folder.
//
// Lives on the job's thread; its copies run on the local class's workers,
// which call only what LocalSide.h names for them (the mount point the
// availability test found is read there, never moved while they run).

#include "engine/LocalSide.h"

class FlashDriveSide : public LocalSide
{
    Q_OBJECT

public:
    explicit FlashDriveSide(const SyncEntry &entry);

    // The folder on the drive, without the leading "/" a record may carry.
    QString destinationPath() const override { return folder; }

    void open() override;
    void applySettings(const SyncEntry &old, const SyncEntry &entry) override;
    void preparePass() override;
    bool available(bool fromHeartbeat, const Folder &baseline, QString *why) override;

protected:
    RootIdentity identityNow() const override;

private:
    void takeFolder(const SyncEntry &entry);
    // The drive's folder below its mount point; empty when the drive is absent.
    QString mountedRoot() const;

    QString folder;
};
