/*
 * Maps each location kind in its table to the resource path of its icon. The table is built on the
 * first call and shared by all later ones.
 */
#include "core/LocationIcons.h"

#include "core/SyncEntry.h"

const QHash<int, QString> &locationIcons()
{
    // A kind without a row here gets an empty path from locationIcon and no error, so a new
    // LocationKind needs its row added by hand.
    static const QHash<int, QString> table = {
        {LocationKind::LocalFolder, QStringLiteral(":/res/folder_64.png")},
        {LocationKind::Documents, QStringLiteral(":/res/folder_document_64.png")},
        {LocationKind::Pictures, QStringLiteral(":/res/folder_picture_64.png")},
        {LocationKind::Movies, QStringLiteral(":/res/folder_movie_64.png")},
        {LocationKind::Music, QStringLiteral(":/res/folder_music_64.png")},
        {LocationKind::SourceCode, QStringLiteral(":/res/folder_cubes_64.png")},
        {LocationKind::LockedFolder, QStringLiteral(":/res/folder_lock_64.png")},
        {LocationKind::HomeFolder, QStringLiteral(":/res/folder_home_64.png")},
        {LocationKind::NetworkPeer, QStringLiteral(":/res/earth_network_64.png")},
        {LocationKind::NasServer, QStringLiteral(":/res/server_network_64.png")},
        {LocationKind::FlashDrive, QStringLiteral(":/res/memorystick_64.png")},
        {LocationKind::Dropbox, QStringLiteral(":/res/dropbox_64.png")},
        {LocationKind::GoogleDrive, QStringLiteral(":/res/googledrive_64.png")},
        {LocationKind::OneDrive, QStringLiteral(":/res/onedrive_64.png")},
        {LocationKind::Vault, QStringLiteral(":/res/vault_64.png")},
    };
    // The reference stays valid until the program ends, so callers need not copy the table.
    return table;
}
