#pragma once
// One open of a vault file (the file handle of the outward interface): its
// own physical file, position, key schedule and nonce, so that two readers
// of one item share none of them. Made by vapiOpenFile for an item it has
// claimed (XELFile::claim), used by one thread at a time, ended and freed by
// vapiCloseFile (or by the last close of its vault).
//
// A writer changes nothing of its item while it writes: a truncating writer
// writes a data file of its own, and the item takes it, with its size and
// time, only when the close publishes it (XELFile::tookWrite_imp) under the
// item's folder's write lock. A save meanwhile names the item as it was, and
// never a data file still being written.

#include "vault/FlushBehind.h"
#include "vault/XELKey.h"

#include <QFile>
#include <QUuid>

#include <memory>
#include <vector>

namespace Coffrex {

class XELFile;

class XELOpenFile
{
public:
    explicit XELOpenFile(XELFile *file);
    ~XELOpenFile();
    XELOpenFile(const XELOpenFile &) = delete;
    XELOpenFile &operator=(const XELOpenFile &) = delete;

    // Opens the physical file, writing a fresh header when it is empty or
    // missing and reading the stored one otherwise. As with QFile, WriteOnly
    // without Append truncates; a truncating open of a non-empty file starts a
    // new data file (a new id, a fresh nonce) and leaves the old one, still
    // the item's, until the close. Append writes after the last byte. A write
    // open that neither truncates nor appends a non-empty file (ReadWrite) is
    // refused, as is Append or Truncate without WriteOnly: no keystream byte
    // ever serves two contents. False leaves nothing open. The caller holds
    // the item's folder (a reader for reading) and has claimed the item.
    bool open(QIODevice::OpenMode mode);
    qint64 read(char *buffer, qint64 length);
    // Encrypts the bytes into a buffer of this open's (the caller's stay as
    // they are) and writes them at the data position; the bytes written, or
    // -1 when none could be.
    qint64 write(const char *buffer, qint64 length);
    // Writes what is left (a new file's header), hands the bytes to the file
    // and closes it; false when written bytes could not be handed to it. No
    // lock is needed.
    bool finish();
    // A writer's close gives the item what it wrote; the caller holds the
    // item's folder for writing.
    void publish_imp();

    XELFile *item() const { return file; }
    bool isOpen() const { return physical.isOpen(); }
    bool isReadable() const { return physical.isOpen() && (mode & QIODevice::ReadOnly); }
    bool isWritable() const { return physical.isOpen() && (mode & QIODevice::WriteOnly); }
    QIODevice::OpenMode openMode() const { return mode; }

private:
    bool openFailed(const QString &message);
    // Opens the data file named in physical, making its folder when missing.
    bool openForWriting(QIODevice::OpenMode fileMode);

    // Writes are encrypted through a buffer of at most this size (one that
    // stays in the processor's cache); every FlushBehind::Step bytes what
    // came before is flushed beside the writes.
    static constexpr qint64 ScratchSize = 64 * 1024;

    XELFile *file;
    unsigned char nonce[8] = {};
    // The vault's key, with a cipher schedule of this open's own.
    XELKey fileKey;
    int cipher = 0;
    QFile physical;
    qint64 dataPosition = 0;
    qint64 writtenBackTo = 0;
    // A reader's end: the item's size when it opened.
    qint64 readEnd = 0;
    // A truncating writer's new data file; null while it writes the item's own.
    QUuid newId;
    // A writer's data file size once finished.
    qint64 finishedSize = 0;
    bool finishedWhole = false;
    // Ended before physical closes.
    std::unique_ptr<FlushBehind> flushBehind;
    std::vector<char> scratch;
    // The header of a new data file, until it goes out with the first bytes.
    std::vector<char> pendingHeader;
    QIODevice::OpenMode mode = QIODevice::NotOpen;
    QIODevice::OpenMode wasOpenedAs = QIODevice::NotOpen;
};

} // namespace Coffrex
