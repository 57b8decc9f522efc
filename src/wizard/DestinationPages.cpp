/*
 * Holds the constant table that ties each destination kind to its pages and fields in the two
 * forms, and searches it by destination kind or, through the JobRecord table, by location kind.
 * Both searches go through rows() and return pointers into its table, so callers own nothing.
 */
#include "wizard/DestinationPages.h"

#include "core/JobRecord.h"
#include "core/SyncEntry.h"

namespace DestinationPages {

// Built on the first call and never changed, so pointers to rows stay valid until static
// destruction. Options left out of a row are zero; at most four may be listed, since a fifth would
// leave no zero key to end the list.
const QList<Row> &rows()
{
    // The wizard's cloud page serves all three providers, as does the job page's.
    // kind, text, wizard page, job page, traits, wizard's path field, job page's path field, options
    static const QList<Row> table = {
        {DestinationKind::LocalFolder, "Local folder", 0, 0, Offered, "leDestination", "leDestination", {}},
        {DestinationKind::SmbShare,
         "NAS Server",
         2,
         2,
         Offered,
         nullptr,
         nullptr,
         {{DestinationOption::ServerName, "leServername"},
          {DestinationOption::ShareName, "leSharename"},
          {DestinationOption::UserName, "leUsername"},
          {DestinationOption::Password, "lePassword"}}},
        {DestinationKind::FlashDrive,
         "Flash drive",
         3,
         0,
         Offered | StartsManually | DriveSerial,
         "leFlashDrive",
         "leDestination",
         {}},
        {DestinationKind::Dropbox, "Dropbox", 4, 3, Offered, "leCloudDestinationPath", nullptr, {}},
        {DestinationKind::Vault,
         "Coffrex",
         5,
         4,
         Offered,
         "leVaultPath",
         "leVaultPath",
         {{DestinationOption::Password, "leVaultPassword"}}},
        {DestinationKind::NetworkPeer,
         "Network peer",
         1,
         1,
         0,
         nullptr,
         nullptr,
         {{DestinationOption::Broker, "leBroker"},
          {DestinationOption::GroupId, "leId"},
          {DestinationOption::GroupKey, "leKey"}}},
        {DestinationKind::GoogleDrive, "Google Drive", 4, 3, 0, "leCloudDestinationPath", nullptr, {}},
        {DestinationKind::OneDrive, "OneDrive", 4, 3, 0, "leCloudDestinationPath", nullptr, {}},
    };
    return table;
}

const Row *of(int kind)
{
    for (const Row &row : rows())
        if (row.kind == kind)
            return &row;
    return nullptr;
}

const Row *ofLocationKind(int locationKind)
{
    for (const Row &row : rows()) {
        // A row does not store its location kind, so the core's table supplies it; a kind that
        // table does not know is skipped.
        const JobRecord::DestinationKindRow *record = JobRecord::destinationKind(row.kind);
        if (record && record->locationKind == locationKind)
            return &row;
    }
    return nullptr;
}

} // namespace DestinationPages
