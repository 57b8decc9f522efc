#include "core/RootIdentity.h"

#include "core/LogDevice.h"
#include "core/USB.h"
#include "platform/MountTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>

#include <algorithm>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

QString deviceText(quint64 device)
{
    return QStringLiteral("%1:%2").arg(major(dev_t(device))).arg(minor(dev_t(device)));
}

// The file holds a few lines; anything larger is not ours.
constexpr qint64 MaxStoreBytes = 1 << 20;
const QByteArray StoreMagic("tandrel-roots 1");

QByteArray field(const QString &text)
{
    return text.isEmpty() ? QByteArray("-") : QUrl::toPercentEncoding(text);
}

bool readField(const QByteArray &bytes, QString *text)
{
    if (bytes.isEmpty())
        return false;
    *text = bytes == "-" ? QString() : QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
    return true;
}

QByteArray identityLine(const char *side, const RootIdentity &id)
{
    return QByteArray(side) + ' ' + QByteArray::number(id.device) + ' ' + QByteArray::number(id.inode) + ' ' +
           field(id.driveSerial) + ' ' + field(id.mountDevice) + '\n';
}

bool readIdentity(const QList<QByteArray> &fields, RootIdentity *id)
{
    if (fields.size() != 5)
        return false;
    bool deviceOk = false, inodeOk = false;
    id->device = fields.at(1).toULongLong(&deviceOk);
    id->inode = fields.at(2).toULongLong(&inodeOk);
    return deviceOk && inodeOk && readField(fields.at(3), &id->driveSerial) &&
           readField(fields.at(4), &id->mountDevice);
}

} // namespace

RootIdentity RootIdentity::of(const QString &path)
{
    RootIdentity id;
    struct stat st;
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return id;
    id.device = quint64(st.st_dev);
    id.inode = quint64(st.st_ino);
    return id;
}

RootIdentity RootIdentity::ofFlashDrive(const QString &path, const QString &serial)
{
    MountedVolume volume;
    if (serial.isEmpty() || !USB::volume(serial, &volume))
        return RootIdentity();
    RootIdentity id = of(path);
    if (!id.isValid() || deviceText(id.device) != volume.deviceId) {
        if (id.isValid())
            LOG_WARNING << "folder" << path << "is not on the drive" << serial << volume.deviceId;
        return RootIdentity();
    }
    id.driveSerial = serial;
    id.mountDevice = volume.deviceId;
    return id;
}

bool RootIdentity::sameFolder(const RootIdentity &now) const
{
    if (!isValid() || !now.isValid() || driveSerial != now.driveSerial)
        return false;
    if (driveSerial.isEmpty())
        return device == now.device && inode == now.inode;
    // ofFlashDrive already vouched that the folder lies on the drive.
    return !now.mountDevice.isEmpty();
}

bool RootIdentity::operator==(const RootIdentity &other) const
{
    return device == other.device && inode == other.inode && driveSerial == other.driveSerial &&
           mountDevice == other.mountDevice;
}

QString RootIdentity::describe() const
{
    QString text = QStringLiteral("device %1 inode %2").arg(deviceText(device)).arg(inode);
    if (!driveSerial.isEmpty())
        text += QStringLiteral(" on drive %1 mounted from %2").arg(driveSerial, mountDevice);
    return text;
}

bool JobRoots::operator==(const JobRoots &other) const
{
    return source == other.source && destination == other.destination && sourceMounts == other.sourceMounts &&
           destinationMounts == other.destinationMounts;
}

namespace RootIdentityStore {

QString pathFor(const QString &stateFile)
{
    return stateFile + QLatin1String(".roots");
}

bool read(const QString &path, JobRoots *roots, QString *error)
{
    *roots = JobRoots();
    auto fail = [&](const QString &why) {
        *roots = JobRoots();
        if (error)
            *error = why;
        LOG_ERROR << "root identities" << path << why;
        return false;
    };
    if (error)
        error->clear();
    QFile file(path);
    if (!file.exists())
        return false;
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    if (file.size() > MaxStoreBytes)
        return fail(QStringLiteral("too large"));
    const QByteArray bytes = file.read(MaxStoreBytes + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > MaxStoreBytes)
        return fail(file.errorString());
    if (!bytes.endsWith('\n'))
        return fail(QStringLiteral("cut short"));
    QList<QByteArray> lines = bytes.split('\n');
    lines.removeLast();
    if (lines.isEmpty() || lines.first() != StoreMagic)
        return fail(QStringLiteral("not a file of root identities"));
    bool haveSource = false, haveDestination = false;
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).split(' ');
        const QByteArray &kind = fields.first();
        if (kind == "source" && !haveSource) {
            haveSource = readIdentity(fields, &roots->source);
            if (!haveSource)
                return fail(QStringLiteral("damaged line %1").arg(i + 1));
        } else if (kind == "destination" && !haveDestination) {
            haveDestination = readIdentity(fields, &roots->destination);
            if (!haveDestination)
                return fail(QStringLiteral("damaged line %1").arg(i + 1));
        } else if ((kind == "source-mount" || kind == "destination-mount") && fields.size() == 2) {
            QString rel;
            if (!readField(fields.at(1), &rel) || rel.isEmpty())
                return fail(QStringLiteral("damaged line %1").arg(i + 1));
            (kind == "source-mount" ? roots->sourceMounts : roots->destinationMounts).append(rel);
        } else {
            return fail(QStringLiteral("damaged line %1").arg(i + 1));
        }
    }
    if (!haveSource || !haveDestination)
        return fail(QStringLiteral("a root is missing"));
    return true;
}

bool write(const QString &path, const JobRoots &roots, QString *error)
{
    QByteArray bytes = StoreMagic + '\n';
    bytes += identityLine("source", roots.source);
    bytes += identityLine("destination", roots.destination);
    for (const QString &rel : roots.sourceMounts)
        bytes += "source-mount " + field(rel) + '\n';
    for (const QString &rel : roots.destinationMounts)
        bytes += "destination-mount " + field(rel) + '\n';

    QSaveFile file(path);
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        LOG_ERROR << "could not write the root identities" << path << why;
        return false;
    };
    if (!file.open(QIODevice::WriteOnly))
        return fail(file.errorString());
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        const QString why = file.error() == QFileDevice::NoError ? QStringLiteral("written only in part")
                                                                 : file.errorString();
        file.cancelWriting();
        return fail(why);
    }
    if (!file.commit())
        return fail(file.errorString());
    return true;
}

bool remove(const QString &path)
{
    return !QFile::exists(path) || QFile::remove(path);
}

} // namespace RootIdentityStore

QStringList mountPointsBelow(const QString &folder, const QString &mountInfo)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    if (canonical.isEmpty())
        return {};
    const QString prefix = canonical == QLatin1String("/") ? canonical : canonical + QLatin1Char('/');
    QFile file(mountInfo);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList below;
    for (const MountInfoEntry &entry : MountTable::parse(file.readAll())) {
        if (entry.mountPoint.startsWith(prefix) && entry.mountPoint.size() > prefix.size())
            below.append(entry.mountPoint.mid(prefix.size()));
    }
    std::sort(below.begin(), below.end());
    below.erase(std::unique(below.begin(), below.end()), below.end());
    return below;
}
