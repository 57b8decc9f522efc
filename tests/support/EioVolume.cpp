/*
 * Starts a helper process that serves a backing folder through FUSE at root(), and chooses which
 * entries fail by rewriting a rules file that the helper was given at its start. The constructor
 * prepares the folders, an empty rules file and the ownership before it starts the server, then
 * waits for the mount to show. A step that fails ends the constructor early, with the reason in
 * problem and mounted still false. The destructor unmounts before it waits for the server to end.
 */
#include "support/EioVolume.h"

#include "support/RunTool.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStorageInfo>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

EioVolume::EioVolume(const QString &mountPoint) : mountedOn(mountPoint)
{
    if (!dir.isValid() || !QFile::exists(QStringLiteral("/dev/fuse"))) {
        problem = QStringLiteral("no temporary folder or no /dev/fuse");
        return;
    }
    // heal() runs here so that an empty rules file is in place before the server is given its
    // path.
    if (!QDir(dir.path()).mkdir(QStringLiteral("backing")) ||
        !QDir(dir.path()).mkdir(QStringLiteral("mnt")) || !heal()) {
        problem = QStringLiteral("cannot make the backing folder, the mount point or the rules");
        return;
    }
    struct stat owner;
    // Taken before the mount, so root() still answers with the plain folder's owner and mode. The
    // mask drops the file type from st_mode: 040755 becomes 0755.
    if (::stat(QFile::encodeName(root()).constData(), &owner) != 0 ||
        ::chown(QFile::encodeName(dir.filePath(QStringLiteral("backing"))).constData(), owner.st_uid,
                owner.st_gid) != 0 ||
        ::chmod(QFile::encodeName(dir.filePath(QStringLiteral("backing"))).constData(),
                owner.st_mode & 07777) != 0) {
        problem = QStringLiteral("cannot give the backing folder the mount point's owner");
        return;
    }
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QStringLiteral(TANDREL_EIOVOLUME),
                 {dir.filePath(QStringLiteral("backing")), root(), dir.filePath(QStringLiteral("rules"))});
    if (!server.waitForStarted(10000)) {
        problem = QStringLiteral("tandrel_eiovolume does not start: %1").arg(server.errorString());
        return;
    }
    // The folder shows as served once the server answers the mount.
    const QDeadlineTimer deadline(20000);
    // The state check ends the wait early when the server has quit. The loop does not tell which
    // condition ended it, so the file system type is read once more below.
    while (!QStorageInfo(root()).fileSystemType().startsWith("fuse") && !deadline.hasExpired() &&
           server.state() == QProcess::Running)
        QThread::msleep(20);
    mounted = QStorageInfo(root()).fileSystemType().startsWith("fuse");
    if (!mounted)
        problem = QStringLiteral("the folder is not served");
}

EioVolume::~EioVolume()
{
    // Also the way out when the constructor returned before it started the server.
    if (server.state() == QProcess::NotRunning)
        return;
    // A test that failed half-way may leave a file open: the mount then
    // goes once it is let go.
    if (!runTool(QStringLiteral("fusermount3"), {QStringLiteral("-u"), root()}, &problem))
        runTool(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), root()},
                &problem);
    if (!server.waitForFinished(10000)) {
        server.kill();
        // Waits for the killed process to be gone before the members, among them the temporary
        // folder, are destroyed.
        server.waitForFinished(10000);
    }
}

QString EioVolume::root() const
{
    return mountedOn.isEmpty() ? dir.filePath(QStringLiteral("mnt")) : mountedOn;
}

bool EioVolume::fail(const QStringList &looks, const QStringList &reads, const QStringList &listings)
{
    QByteArray text;
    for (const QString &path : looks)
        text += "look " + QFile::encodeName(path) + '\n';
    for (const QString &path : reads)
        text += "read " + QFile::encodeName(path) + '\n';
    for (const QString &path : listings)
        text += "list " + QFile::encodeName(path) + '\n';
    // Replaced in one step: the server never reads half a list.
    QSaveFile rules(dir.filePath(QStringLiteral("rules")));
    // With three empty lists the text is empty, write() returns 0, which equals its size, and an
    // empty file is committed: that is how heal() clears the rules. Without a commit the former
    // rules file stays as it was.
    return rules.open(QIODevice::WriteOnly) && rules.write(text) == text.size() && rules.commit();
}
