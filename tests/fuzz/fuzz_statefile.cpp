// The job's state file (Folder::readState): a read that fails leaves the
// database as it was; one that succeeds gives UTC dates, the same tables as
// the general reader (the toolkit's stream and the entries' own readers,
// which decide for every file the quick reader does not take), and what it
// read writes back and reads back the same.

#include "FuzzEntries.h"
#include "FuzzTarget.h"

#include "core/DataStream.h"
#include "core/Folder.h"

namespace {

// The file as the general reader sees it: false when that reader refuses it.
template <typename Entry> bool readGeneral(QDataStream &in, EntryTable<Entry> &table)
{
    quint32 count = 0;
    in >> count;
    QString key;
    Entry entry;
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        in >> key >> entry;
        if (in.status() == QDataStream::Ok)
            table.insert(key, entry);
    }
    return in.status() == QDataStream::Ok;
}

bool readGeneral(const QByteArray &bytes, FileEntryList &files, FolderEntryList &folders)
{
    DataStream in(bytes);
    qint32 version = 0;
    in >> version;
    return in.status() == QDataStream::Ok && version == 1 && readGeneral(in, folders) &&
           readGeneral(in, files) && in.atEnd();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::application();
    const QByteArray input = Fuzz::bytes(data, size);
    const QString path = Fuzz::writeScratchFile(QStringLiteral("state.sync"), input);

    Folder folder;
    folder.files = Fuzz::markerFiles();
    folder.folders = Fuzz::markerFolders();
    if (folder.readState(path, false) != 0) {
        FUZZ_CHECK(Fuzz::sameTable(folder.files, Fuzz::markerFiles()));
        FUZZ_CHECK(Fuzz::sameTable(folder.folders, Fuzz::markerFolders()));
        FUZZ_CHECK(!folder.initialised);
        return 0;
    }
    FUZZ_CHECK(folder.initialised);
    FUZZ_CHECK(Fuzz::datesInUtc(folder.files));
    FUZZ_CHECK(Fuzz::datesInUtc(folder.folders));
    FileEntryList files;
    FolderEntryList folders;
    FUZZ_CHECK(readGeneral(input, files, folders));
    FUZZ_CHECK(Fuzz::sameTable(files, folder.files));
    FUZZ_CHECK(Fuzz::sameTable(folders, folder.folders));

    const QString again = Fuzz::scratch() + QStringLiteral("/again.sync");
    FUZZ_CHECK(folder.writeState(again) == 0);
    Folder back;
    FUZZ_CHECK(back.readState(again, false) == 0);
    FUZZ_CHECK(Fuzz::sameTable(back.files, folder.files));
    FUZZ_CHECK(Fuzz::sameTable(back.folders, folder.folders));
    return 0;
}
