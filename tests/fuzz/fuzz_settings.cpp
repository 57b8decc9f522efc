// The settings file (Settings::read). A file that reads cleanly holds only
// the value types the program stores and writes back to bytes that read and
// write back the same; one that does not is kept aside once and reported.

#include "FuzzTarget.h"

#include "core/Settings.h"
#include "core/SyncEntry.h"

#include <QDir>
#include <QFile>

namespace {

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::application();
    QDir folder(Fuzz::scratch() + QStringLiteral("/settings"));
    folder.removeRecursively();
    folder.mkpath(QStringLiteral("."));
    const QString path = folder.filePath(QStringLiteral("config.dat"));
    const QByteArray input = Fuzz::bytes(data, size);
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly) && file.write(input) == input.size());
    }

    Settings settings(path);
    if (settings.read() != 0) {
        FUZZ_CHECK(settings.readFailed());
        FUZZ_CHECK(!settings.value(QStringLiteral("synclist")).isValid());
        FUZZ_CHECK(fileBytes(settings.damagedCopyPath()) == input);
        FUZZ_CHECK(fileBytes(path) == input);
        // The same damaged file read again is not copied a second time.
        Settings again(path);
        FUZZ_CHECK(again.read() != 0 && again.damagedCopyPath() == settings.damagedCopyPath());
        return 0;
    }
    const QVariant jobs = settings.value(QStringLiteral("synclist"));
    FUZZ_CHECK(!jobs.isValid() || jobs.userType() == qMetaTypeId<SyncEntryList>());

    FUZZ_CHECK(settings.write() == 0);
    const QByteArray written = fileBytes(path);
    Settings back(path);
    FUZZ_CHECK(back.read() == 0);
    FUZZ_CHECK(back.write() == 0);
    FUZZ_CHECK(fileBytes(path) == written);
    return 0;
}
