/*
 * Puts bytes on disk for readers that take a path; a failure to open or write aborts the run.
 */
#include "FuzzTarget.h"

#include <QFile>

QString Fuzz::writeScratchFile(const QString &name, const QByteArray &content)
{
    const QString path = scratch() + QLatin1Char('/') + name;
    QFile file(path);
    // Truncating keeps a shorter input from ending in the tail of an earlier one under the same
    // name.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
        std::fprintf(stderr, "cannot write the scratch file %s\n", qPrintable(path));
        std::abort();
    }
    return path;
}
