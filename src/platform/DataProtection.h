#pragma once
// Protection of small secrets for the current user account: AES-256-GCM with
// a random per-user key kept in an owner-only key file in the user's
// configuration folder. A block opens only with the key of the account that
// made it and only when it is intact. Stateless (the key is read for each
// call and wiped after it); callable from any thread.
//
// Block layout: magic "TNDP", version byte 1, a 12-byte random nonce, the
// ciphertext, the 16-byte GCM tag. The magic and the version are
// authenticated with the content.

#include <QByteArray>
#include <QString>

namespace DataProtection {

// Encrypts plain into block. The key file is created when none exists; an
// unreadable or malformed key file makes this fail and is left as it is.
bool protect(const QByteArray &plain, QByteArray &block, QString *error = nullptr);

// Decrypts block into plain; fails for a block that is not intact or was
// made with another key. plain holds secrets: the caller wipes it.
bool unprotect(const QByteArray &block, QByteArray &plain, QString *error = nullptr);

// Where the key file of the current user lives.
QString keyFilePath();

} // namespace DataProtection
