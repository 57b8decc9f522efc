#pragma once
// The small vault of the vault targets and their seeds: "/docs" with
// "/docs/a.txt", and "/b.txt", with fixed ids, so that a seed's records name
// folders whose index files the target's vault holds.

#include "support/VaultFixture.h"

#include <QDir>

namespace Fuzz {

inline const QString &vaultPassword()
{
    static const QString password = QStringLiteral("fuzz");
    return password;
}

inline QByteArray vaultKey()
{
    QByteArray key(128, '\0');
    for (int i = 0; i < 128; ++i)
        key[i] = char(i * 13 + 5);
    return key;
}

inline QUuid docsId()
{
    return QUuid(QStringLiteral("{d0c5d0c5-0000-4000-8000-000000000001}"));
}

// The index file of "/docs" below the vault folder.
inline QString docsIndex(const QString &folder)
{
    return folder + QStringLiteral("/idx/") +
           docsId().toString(QUuid::WithoutBraces).remove(QLatin1Char('-'));
}

// The contents of "/b.txt": longer than the reads of the seeds take at a
// time, so that a read in several pieces is what the seeds check.
inline QByteArray bContents()
{
    QByteArray contents;
    for (int line = 0; contents.size() < 700; ++line)
        contents += "beta " + QByteArray::number(line) + '\n';
    return contents;
}

inline void makeVault(const QString &folder)
{
    QDir(folder).removeRecursively();
    QList<VaultFixture::Entry> entries{{}, {}, {}};
    entries[0].path = QStringLiteral("/docs");
    entries[0].folder = true;
    entries[0].id = docsId();
    entries[1].path = QStringLiteral("/docs/a.txt");
    entries[1].contents = "alpha";
    entries[1].id = QUuid(QStringLiteral("{d0c5d0c5-0000-4000-8000-000000000002}"));
    entries[2].path = QStringLiteral("/b.txt");
    entries[2].contents = bContents();
    entries[2].id = QUuid(QStringLiteral("{d0c5d0c5-0000-4000-8000-000000000003}"));
    VaultFixture::writeVault(folder, vaultPassword(), vaultKey(), 1, entries, QStringLiteral("Fuzz"));
}

} // namespace Fuzz
