#pragma once
// A folder whose looks, reads and listings of chosen entries fail with EIO,
// as a dying USB stick or SD card, or a network file system, answers for
// one entry while the rest of it still reads: a folder served again in user
// space by tandrel_eiovolume over a backing folder of its own. Tests run as
// root; without /dev/fuse the volume is not valid and says why. Unmounted
// and removed when it goes out of scope.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class EioVolume
{
public:
    // Served on a folder of its own, or on mountPoint (an existing folder,
    // whose owner the served folder takes).
    explicit EioVolume(const QString &mountPoint = QString());
    ~EioVolume();
    EioVolume(const EioVolume &) = delete;
    EioVolume &operator=(const EioVolume &) = delete;

    bool isValid() const { return mounted; }
    QString why() const { return problem; }
    // The served folder, without a final "/".
    QString root() const;

    // What fails from now on (paths relative to root): the look at an
    // entry (its stat), the reads of a file's bytes, the listing of a
    // folder. Each call replaces the rules before it; none: all answer.
    bool fail(const QStringList &looks, const QStringList &reads = {}, const QStringList &listings = {});
    bool heal() { return fail({}); }

private:
    QTemporaryDir dir;
    QProcess server;
    QString mountedOn;
    QString problem;
    bool mounted = false;
};
