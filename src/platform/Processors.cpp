/*
 * Works out how many CPUs this process can keep busy: those its affinity mask allows, capped by
 * the CPU quota of its control groups. usable() takes the mask and asks groupLimitOfProcess, which
 * feeds two /proc texts to groupLimit. That pairs the process's groups with the cgroup mounts, and
 * smallestUpFrom walks each group's folders, reading quotas through cpuMaxAt or cfsAt. Throughout,
 * 0 stands for no limit, so a minimum has to skip it.
 */
#include "platform/Processors.h"

#include <QFile>
#include <QList>

#include <sched.h>
#include <unistd.h>

namespace Processors {

namespace {

// An unreadable file gives empty text, which fails the checks in cpuMaxAt and cfsAt and so counts
// as no limit.
QByteArray readSmall(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.read(4096);
}

// The mount table writes a space, a tab, a newline and a backslash in a
// path as octal escapes.
QString unescapedPath(const QByteArray &field)
{
    QByteArray out;
    out.reserve(field.size());
    for (int i = 0; i < field.size(); ++i) {
        if (field.at(i) == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            // "\040" gives 32, a blank; "\777" would be 511, more than a byte holds, so it stays
            // as written.
            if (ok && code > 0 && code < 256) {
                out.append(char(code));
                i += 3;
                continue;
            }
        }
        out.append(field.at(i));
    }
    return QString::fromUtf8(out);
}

struct Mount
{
    QString root;
    QString point;
    QByteArray type;
    QList<QByteArray> options;
};

QList<Mount> cgroupMounts(const QByteArray &mountInfo)
{
    QList<Mount> found;
    for (const QByteArray &line : mountInfo.split('\n')) {
        // The number of optional fields before the dash varies, so the type and options are
        // counted from the dash, not from the line's start.
        const int dash = line.indexOf(" - ");
        if (dash < 0)
            continue;
        const QList<QByteArray> head = line.left(dash).split(' ');
        const QList<QByteArray> tail = line.mid(dash + 3).split(' ');
        if (head.size() < 5 || tail.size() < 3)
            continue;
        if (tail.at(0) != "cgroup2" && tail.at(0) != "cgroup")
            continue;
        found.append(
            Mount{unescapedPath(head.at(3)), unescapedPath(head.at(4)), tail.at(0), tail.at(2).split(',')});
    }
    return found;
}

// The group's folder below the mount, and each folder above it up to the
// mount point, asked for a limit; the smallest wins.
template <typename LimitAt>
int smallestUpFrom(const Mount &mount, const QString &groupPath, const QString &fsRoot, LimitAt limitAt)
{
    QString relative = groupPath;
    // A mount may show only part of the hierarchy: with root "/a" and group "/a/b" the folder to
    // ask is "/b" below the mount point.
    if (mount.root != QLatin1String("/") && relative.startsWith(mount.root))
        relative = relative.mid(mount.root.size());
    QString point = fsRoot + mount.point;
    while (point.endsWith(QLatin1Char('/')) && point.size() > 1)
        point.chop(1);
    QString dir = point + (relative.startsWith(QLatin1Char('/')) ? relative : QLatin1Char('/') + relative);
    while (dir.endsWith(QLatin1Char('/')) && dir.size() > 1)
        dir.chop(1);
    // A quota on a parent group binds its children too, so asking the group's own folder alone
    // could give too high a number.
    int smallest = 0;
    // The path is the kernel's own: ".." never appears in it, so cutting
    // names off the end stays within the mount.
    for (;;) {
        const int limit = limitAt(dir);
        if (limit > 0 && (smallest == 0 || limit < smallest))
            smallest = limit;
        // The lengths tell when the mount point itself has been asked; this relies on both paths
        // having lost their trailing slashes above.
        if (dir.size() <= point.size())
            break;
        dir.truncate(dir.lastIndexOf(QLatin1Char('/')));
        if (dir.size() < point.size())
            break;
    }
    return smallest;
}

int cpuMaxAt(const QString &dir)
{
    const QList<QByteArray> fields = readSmall(dir + QLatin1String("/cpu.max")).trimmed().split(' ');
    if (fields.size() != 2 || fields.at(0) == "max")
        return 0;
    bool quotaOk = false;
    bool periodOk = false;
    const qint64 quota = fields.at(0).toLongLong(&quotaOk);
    const qint64 period = fields.at(1).toLongLong(&periodOk);
    return quotaOk && periodOk ? ofQuota(quota, period) : 0;
}

int cfsAt(const QString &dir)
{
    bool quotaOk = false;
    bool periodOk = false;
    // Version 1 writes a quota of -1 for no limit, which ofQuota turns into 0.
    const qint64 quota = readSmall(dir + QLatin1String("/cpu.cfs_quota_us")).trimmed().toLongLong(&quotaOk);
    const qint64 period =
        readSmall(dir + QLatin1String("/cpu.cfs_period_us")).trimmed().toLongLong(&periodOk);
    return quotaOk && periodOk ? ofQuota(quota, period) : 0;
}

int groupLimitOfProcess()
{
    return groupLimit(
        readSmall(QStringLiteral("/proc/self/cgroup")),
        [] {
            QFile f(QStringLiteral("/proc/self/mountinfo"));
            // Read whole, since a table with many mounts outgrows the 4096 bytes of readSmall.
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }(),
        QString());
}

} // namespace

// Rounds up, so a part of a CPU counts as one: 150000 over 100000 gives 2, and 50000 over 100000
// gives 1, never the 0 that means no limit. The cap keeps the result within int.
int ofQuota(qint64 quota, qint64 period)
{
    if (quota <= 0 || period <= 0)
        return 0;
    return int(qMin<qint64>((quota + period - 1) / period, 1 << 20));
}

int groupLimit(const QByteArray &cgroupText, const QByteArray &mountInfo, const QString &fsRoot)
{
    const QList<Mount> mounts = cgroupMounts(mountInfo);
    int smallest = 0;
    auto take = [&smallest](int limit) {
        if (limit > 0 && (smallest == 0 || limit < smallest))
            smallest = limit;
    };
    for (const QByteArray &line : cgroupText.split('\n')) {
        // "hierarchy:controllers:path"; the path may hold ':' itself.
        const int first = line.indexOf(':');
        const int second = first < 0 ? -1 : line.indexOf(':', first + 1);
        if (second < 0)
            continue;
        const QByteArray controllers = line.mid(first + 1, second - first - 1);
        const QString path = QString::fromUtf8(line.mid(second + 1));
        if (!path.startsWith(QLatin1Char('/')))
            continue;
        // Version 2 has the line "0::/path"; a version 1 line names its controllers, as in
        // "4:cpu,cpuacct:/path".
        const bool unified = line.left(first) == "0" && controllers.isEmpty();
        // Whole names are compared, so a line with only "cpuset" does not pass for "cpu".
        if (!unified && !controllers.split(',').contains("cpu"))
            continue;
        for (const Mount &mount : mounts) {
            if (unified && mount.type == "cgroup2")
                take(smallestUpFrom(mount, path, fsRoot, cpuMaxAt));
            else if (!unified && mount.type == "cgroup" && mount.options.contains("cpu"))
                take(smallestUpFrom(mount, path, fsRoot, cfsAt));
        }
    }
    return smallest;
}

int usable()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = 0;
    if (::sched_getaffinity(0, sizeof(set), &set) == 0)
        cpus = CPU_COUNT(&set);
    // The call fails when the kernel's mask is larger than cpu_set_t; the count of online CPUs
    // then stands in, or 1.
    if (cpus <= 0) {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        cpus = online > 0 ? int(online) : 1;
    }
    // Read once, at the first call: a quota changed later goes unnoticed, while the affinity mask
    // is asked anew each time.
    static const int limit = groupLimitOfProcess();
    if (limit > 0 && limit < cpus)
        cpus = limit;
    return qMax(1, cpus);
}

} // namespace Processors
