/*
 * Runs one program directly, without a shell, blocking the caller while it waits for the exit.
 */
#include "support/RunTool.h"

#include <QProcess>

bool runTool(const QString &program, const QStringList &arguments, QString *problem, QString *output)
{
    QProcess process;
    process.start(program, arguments);
    // Also false when the program could not be started at all.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        *problem = QStringLiteral("%1 failed: %2")
                       .arg(program, QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
        return false;
    }
    // Written on success only; a failure leaves it untouched.
    if (output)
        *output = QString::fromLocal8Bit(process.readAllStandardOutput());
    return true;
}
