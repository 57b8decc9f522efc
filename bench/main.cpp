// tandrel-bench: measures the system's parts from a shell and lets one try
// them on real folders. Not a feature of the application.

#include "BenchCommand.h"

#include "core/Logger.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <cstdio>
#include <vector>

namespace {
std::vector<const BenchCommand *> &registry()
{
    static std::vector<const BenchCommand *> commands;
    return commands;
}
} // namespace

BenchCommand::BenchCommand(const char *name, const char *usage, Run run) : name(name), usage(usage), run(run)
{
    registry().push_back(this);
}

const BenchCommand *BenchCommand::find(const QString &name)
{
    for (const BenchCommand *c : registry())
        if (name == QLatin1String(c->name))
            return c;
    return nullptr;
}

QStringList BenchCommand::usages()
{
    QStringList out;
    for (const BenchCommand *c : registry())
        out << QStringLiteral("tandrel-bench %1 %2").arg(QLatin1String(c->name), QLatin1String(c->usage));
    return out;
}

qint64 benchPeakRss()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

int main(int argc, char *argv[])
{
    QCoreApplication::setOrganizationName(QStringLiteral("XEL Security"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
    // No command shows a window: without the GUI application, what is
    // measured includes no search for a platform plug-in and no font set-up
    // at exit, which the engine never needs.
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (!qEnvironmentVariableIsSet("TANDREL_BENCH_LOG"))
        Logger::setConsoleEnabled(false);
    const BenchCommand *command = args.isEmpty() ? nullptr : BenchCommand::find(args.first());
    if (!command) {
        fprintf(stderr, "usage:\n");
        for (const QString &u : BenchCommand::usages())
            fprintf(stderr, "  %s\n", qPrintable(u));
        return 2;
    }
    return command->run(args.mid(1));
}
