#pragma once
// Ends a write through a QSaveFile so that only a complete file replaces the
// old one. The toolkit's commit() flushes its own buffer and does not count a
// failed flush as an error: on a full disk (or past the process's file-size
// limit) it renames a cut-short temporary file over the good one. Every
// writer that goes through a QSaveFile ends with commit() here instead.
// Any thread; stateless.

#include <QFileDevice>
#include <QString>

class QSaveFile;

namespace CheckedSave {

// Flushes the file and checks its error before committing; on any failure
// the write is cancelled, the old file stays as it was, and `error` (when
// given) receives the reason. `wroteAll` is the writer's own verdict on what
// it streamed in (false cancels too, with `fallback` as the reason when the
// file has no error text of its own). True only when the new file is in place.
bool commit(QSaveFile &file, QString *error, bool wroteAll = true);

// The whole file in one go: owner-only, written, flushed, checked, committed.
bool writeFile(const QString &path, const QByteArray &bytes, QString *error,
               QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner);

} // namespace CheckedSave
