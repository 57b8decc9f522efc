// The processors a process may use, as its pools of workers count them: the
// affinity mask it runs under, and a control group's CPU limit read from a
// tree laid out as the kernel's (v2 and v1, limits above the group's own,
// mounts of a part of the hierarchy, escaped mount points).

#include "platform/Processors.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sched.h>

class TestProcessors : public QObject
{
    Q_OBJECT

private slots:
    // A process under taskset gets as many workers as processors it may
    // run on, not as many as the machine has.
    void followsTheAffinityMask()
    {
        cpu_set_t all;
        CPU_ZERO(&all);
        QCOMPARE(::sched_getaffinity(0, sizeof(all), &all), 0);
        QCOMPARE(Processors::usable(), CPU_COUNT(&all));
        QList<int> allowed;
        for (int cpu = 0; cpu < CPU_SETSIZE && allowed.size() < 2; ++cpu) {
            if (CPU_ISSET(cpu, &all))
                allowed << cpu;
        }
        for (int n = 1; n <= allowed.size(); ++n) {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (int i = 0; i < n; ++i)
                CPU_SET(allowed.at(i), &some);
            QCOMPARE(::sched_setaffinity(0, sizeof(some), &some), 0);
            const int counted = Processors::usable();
            QCOMPARE(::sched_setaffinity(0, sizeof(all), &all), 0);
            QCOMPARE(counted, n);
        }
    }

    void groupLimit_data()
    {
        QTest::addColumn<QByteArray>("cgroup");
        QTest::addColumn<QByteArray>("mountInfo");
        // path below the fixture's root, then its text; one file a pair
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<int>("limit");

        const QByteArray v2 = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
        const QByteArray v1 = "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
                              "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
                              "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
        QTest::newRow("v2, no limit anywhere")
            << QByteArray("0::/app.slice/job\n") << v2
            << QStringList{"sys/fs/cgroup/app.slice/job/cpu.max", "max 100000",
                           "sys/fs/cgroup/app.slice/cpu.max", "max 100000"}
            << 0;
        QTest::newRow("v2, a quota of one and a half rounds up")
            << QByteArray("0::/app.slice/job\n") << v2
            << QStringList{"sys/fs/cgroup/app.slice/job/cpu.max", "150000 100000"} << 2;
        QTest::newRow("v2, a parent's smaller limit holds")
            << QByteArray("0::/app.slice/job\n") << v2
            << QStringList{"sys/fs/cgroup/app.slice/job/cpu.max", "400000 100000",
                           "sys/fs/cgroup/app.slice/cpu.max", "100000 100000"}
            << 1;
        QTest::newRow("v2, half a processor is still one")
            << QByteArray("0::/\n") << v2 << QStringList{"sys/fs/cgroup/cpu.max", "50000 100000"} << 1;
        QTest::newRow("v2, a damaged file is no limit")
            << QByteArray("0::/\n") << v2 << QStringList{"sys/fs/cgroup/cpu.max", "lots"} << 0;
        QTest::newRow("v2 in a namespace: the mount shows a part of the tree")
            << QByteArray("0::/ns/job\n")
            << QByteArray("30 23 0:26 /ns /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n")
            << QStringList{"sys/fs/cgroup/job/cpu.max", "300000 100000"} << 3;
        QTest::newRow("v2 at an escaped mount point")
            << QByteArray("0::/\n") << QByteArray("30 23 0:26 / /mnt/my\\040groups rw - cgroup2 cgroup2 rw\n")
            << QStringList{"mnt/my groups/cpu.max", "200000 100000"} << 2;
        QTest::newRow("v1, no quota")
            << QByteArray("4:memory:/job\n3:cpu,cpuacct:/job\n") << v1
            << QStringList{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1",
                           "sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000"}
            << 0;
        QTest::newRow("v1, a quota of two")
            << QByteArray("4:memory:/job\n3:cpu,cpuacct:/job\n") << v1
            << QStringList{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "200000",
                           "sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000"}
            << 2;
        QTest::newRow("v1, only another controller limits")
            << QByteArray("4:memory:/job\n") << v1
            << QStringList{"sys/fs/cgroup/memory/job/cpu.cfs_quota_us", "100000",
                           "sys/fs/cgroup/memory/job/cpu.cfs_period_us", "100000"}
            << 0;
    }

    // A container's or a service's CPU limit caps the workers, whichever
    // group of the chain sets it.
    void groupLimit()
    {
        QFETCH(QByteArray, cgroup);
        QFETCH(QByteArray, mountInfo);
        QFETCH(QStringList, files);
        QFETCH(int, limit);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        for (int i = 0; i + 1 < files.size(); i += 2) {
            const QString path = root.filePath(files.at(i));
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.write(files.at(i + 1).toUtf8() + '\n') > 0);
        }
        QCOMPARE(Processors::groupLimit(cgroup, mountInfo, root.path()), limit);
    }
};

QTEST_GUILESS_MAIN(TestProcessors)
#include "tst_processors.moc"
