#pragma once
// How many processors this process may run on, for sizing its pools of
// workers: the CPUs of its affinity mask (taskset, a service's CPUAffinity),
// capped by the CPU limit of its control group where one is set (a
// container's or a service's quota). The machine's count alone
// (std::thread::hardware_concurrency) overstates both, and workers sized by
// it then only take turns on the processors they share, each switch costing
// time the work needed. Callable from any thread.

#include <QByteArray>
#include <QString>

namespace Processors {

// At least 1. The affinity is read at each call (a process may be moved);
// the group's limit once per process.
int usable();

// The processors a CPU limit allows: quota over period, rounded up, at
// least 1; 0 for no limit (a negative quota, as cgroup v1 writes "none").
int ofQuota(qint64 quota, qint64 period);

// The limit of the process's control group and of every group above it,
// the smallest that applies; 0 for none. cgroupText is /proc/self/cgroup,
// mountInfo /proc/self/mountinfo, and fsRoot goes before every mount point
// read from it (empty but in tests). Knows cgroup v2's cpu.max and v1's
// cpu.cfs_quota_us with cpu.cfs_period_us.
int groupLimit(const QByteArray &cgroupText, const QByteArray &mountInfo, const QString &fsRoot);

} // namespace Processors
