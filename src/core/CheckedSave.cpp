#include "core/CheckedSave.h"

#include <QCoreApplication>
#include <QSaveFile>

namespace CheckedSave {

namespace {

QString shortWriteText()
{
    return QCoreApplication::translate("CheckedSave",
                                       "The file was written only in part (is the disk full?).");
}

} // namespace

bool commit(QSaveFile &file, QString *error, bool wroteAll)
{
    // The error is read before commit and cancel, which close the file and
    // forget it. A short write may set no error of its own.
    if (!wroteAll || !file.flush() || file.error() != QFileDevice::NoError) {
        const QString why = file.error() == QFileDevice::NoError ? shortWriteText() : file.errorString();
        file.cancelWriting();
        if (error)
            *error = why;
        return false;
    }
    if (!file.commit()) {
        if (error)
            *error = file.error() == QFileDevice::NoError ? shortWriteText() : file.errorString();
        return false;
    }
    return true;
}

bool writeFile(const QString &path, const QByteArray &bytes, QString *error,
               QFileDevice::Permissions permissions)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    // Before the first byte goes in: the temporary file takes over an
    // existing file's mode otherwise.
    if (!file.setPermissions(permissions)) {
        if (error)
            *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return commit(file, error, file.write(bytes) == bytes.size());
}

} // namespace CheckedSave
