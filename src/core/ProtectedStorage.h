#pragma once
// Turns the option map of a job location (server and user names, passwords,
// group keys, access tokens) into a byte block protected for the current
// user, and back. The settings file holds only these blocks. Stateless; used
// on the GUI thread when the job list is saved and loaded.

#include <QByteArray>
#include <QMap>
#include <QUuid>
#include <QVariant>

namespace ProtectedStorage {

// True when block now holds the protected form of options; on failure the
// block is left as it was and the failure is logged. The job id is not used.
bool protect(const QMap<int, QVariant> &options, QByteArray &block, const QUuid &jobId);

// True when options now hold the content of block. A block that does not
// open, does not authenticate or does not stream back cleanly gives false
// and leaves options untouched, so the caller can keep the original block
// instead of saving an empty map over it. The job id is not used.
bool unprotect(const QByteArray &block, QMap<int, QVariant> &options, const QUuid &jobId);

// Reads the plain content of a block (the map in the toolkit's form) by
// hand: counts are checked against the bytes, only the value types options
// hold are accepted, and nothing may follow the map. On false options are
// untouched. The reader behind unprotect, open for the fuzz targets.
bool readOptions(const QByteArray &plain, QMap<int, QVariant> &options);

} // namespace ProtectedStorage
