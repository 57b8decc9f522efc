#pragma once
// Runs a command-line tool of the system (mkfs, losetup, mount, ...) and
// waits for it: true when it ended with status 0 within 30 s; otherwise the
// problem says which tool failed and what it wrote to its error output.

#include <QString>
#include <QStringList>

bool runTool(const QString &program, const QStringList &arguments, QString *problem,
             QString *output = nullptr);
