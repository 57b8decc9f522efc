#pragma once
// Subcommands of tandrel-bench register themselves here, one file each.

#include <QStringList>

#include <functional>

struct BenchCommand
{
    using Run = std::function<int(const QStringList &arguments)>;
    BenchCommand(const char *name, const char *usage, Run run);

    static const BenchCommand *find(const QString &name);
    static QStringList usages();

    const char *name;
    const char *usage;
    Run run;
};

// Peak resident set size of this process in bytes (VmHWM).
qint64 benchPeakRss();
