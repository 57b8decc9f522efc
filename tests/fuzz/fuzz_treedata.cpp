// The peer link's tree data and orders (SyncEngine::readTreeData and
// readOrders), received from another member. The first byte picks the
// reader. A refused message leaves the targets as they were; an accepted one
// gives UTC dates and writes back and reads back the same.

#include "FuzzEntries.h"
#include "FuzzTarget.h"

#include "engine/SyncEngine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    Fuzz::application();
    const QByteArray input = Fuzz::bytes(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        FileEntryList files = Fuzz::markerFiles();
        FolderEntryList folders = Fuzz::markerFolders();
        if (!SyncEngine::readTreeData(input, files, folders)) {
            FUZZ_CHECK(Fuzz::sameTable(files, Fuzz::markerFiles()));
            FUZZ_CHECK(Fuzz::sameTable(folders, Fuzz::markerFolders()));
            return 0;
        }
        FUZZ_CHECK(Fuzz::datesInUtc(files) && Fuzz::datesInUtc(folders));
        FileEntryList filesBack;
        FolderEntryList foldersBack;
        FUZZ_CHECK(
            SyncEngine::readTreeData(SyncEngine::writeTreeData(files, folders), filesBack, foldersBack));
        FUZZ_CHECK(Fuzz::sameTable(filesBack, files) && Fuzz::sameTable(foldersBack, folders));
    } else {
        const QList<QStringList> marker{{QStringLiteral("kept")}};
        QList<QStringList> lists = marker;
        if (!SyncEngine::readOrders(input, lists)) {
            FUZZ_CHECK(lists == marker);
            return 0;
        }
        FUZZ_CHECK(lists.size() == 5);
        QList<QStringList> back;
        FUZZ_CHECK(SyncEngine::readOrders(SyncEngine::writeOrders(lists), back));
        FUZZ_CHECK(back == lists);
    }
    return 0;
}
