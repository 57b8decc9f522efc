// The job's state file (Folder::readState): a read that fails leaves the
// database as it was; one that succeeds gives UTC dates, and what it read
// writes back and reads back the same.

#include "FuzzEntries.h"
#include "FuzzTarget.h"

#include "core/Folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::application();
    const QString path = Fuzz::writeScratchFile(QStringLiteral("state.sync"), Fuzz::bytes(data, size));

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

    const QString again = Fuzz::scratch() + QStringLiteral("/again.sync");
    FUZZ_CHECK(folder.writeState(again) == 0);
    Folder back;
    FUZZ_CHECK(back.readState(again, false) == 0);
    FUZZ_CHECK(Fuzz::sameTable(back.files, folder.files));
    FUZZ_CHECK(Fuzz::sameTable(back.folders, folder.folders));
    return 0;
}
