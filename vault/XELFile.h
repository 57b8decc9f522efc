#pragma once
// A vault item that stands for one file. Its contents live in one physical
// file in the vault folder named after the item's id: the 512-byte header,
// then the bytes encrypted by file offset under the vault's key. Owned by its
// folder; opened, read, written and closed by one thread at a time through the
// outward interface.

#include "vault/FlushBehind.h"
#include "vault/XELItem.h"
#include "vault/XELKey.h"

#include <QFile>

#include <atomic>
#include <memory>

#include <vector>

namespace Coffrex {

class XELItemContainer;
class XELVault;

class XELFile : public XELItem
{
    Q_OBJECT

public:
    explicit XELFile(XELItemContainer *parent);
    XELFile(XELItemContainer *parent, const QString &name);
    // An item for a plain name that the caller has found free and adds to
    // parent itself (XELItemContainer::addNewFile_imp): built without a look
    // at parent's children, so outside parent's lock.
    struct CheckedName
    {
    };
    XELFile(XELItemContainer *parent, const QString &name, CheckedName);
    ~XELFile() override;

    int type() const override { return FileType; }

    QString getFullPhysicalFileName();
    QString getFullPhysicalFileName_imp();

    // Opens the physical file, writing a fresh header when it is empty or
    // missing and reading the stored one otherwise. As with QFile, WriteOnly
    // without Append truncates; a truncating open of a non-empty file starts a
    // new data file (a new id, a fresh nonce) and leaves the old one for
    // removal after the next save. Append writes after the last byte. A write
    // open that neither truncates nor appends a non-empty file (ReadWrite) is
    // refused, as is Append or Truncate without WriteOnly: no keystream byte
    // ever serves two contents. False leaves nothing open.
    bool open(QIODevice::OpenMode mode);
    qint64 read(char *buffer, qint64 length);
    // Encrypts the bytes into a buffer of this file's (the caller's stay as
    // they are) and writes them at the data position; the bytes written, or
    // -1 when none could be.
    qint64 write(const char *buffer, qint64 length);
    // False when written bytes could not be handed to the file; the vault
    // flushes them to the disk before its next save.
    bool close();
    bool isOpen() const { return physical.isOpen(); }
    // By the mode asked for: writers hold the physical file open read-write.
    bool isReadable() const { return physical.isOpen() && (mode & QIODevice::ReadOnly); }
    bool isWritable() const { return physical.isOpen() && (mode & QIODevice::WriteOnly); }
    QIODevice::OpenMode openMode() const { return mode; }
    // A new item whose first write open has not closed yet: no save names
    // it, as its data file is not whole (nor flushed) until the close.
    void markUnfinished() { unfinished = true; }
    bool isUnfinished() const { return unfinished.load(); }

    virtual void encrypt(const QString &sourcePath);
    virtual void decrypt(const QString &targetPath);

private:
    bool openFailed(const QString &message);
    // Opens the data file named in physical, making its folder when missing.
    bool openForWriting(QIODevice::OpenMode fileMode);
    // Moves the item to a new, empty data file; the old one waits for the next save.
    void takeNewDataFile(XELVault *vault);

    // Writes are encrypted through a buffer of at most this size (one that
    // stays in the processor's cache); every FlushBehind::Step bytes what
    // came before is flushed beside the writes.
    static constexpr qint64 ScratchSize = 64 * 1024;

    unsigned char nonce[8] = {};
    // The vault's key, with a cipher schedule of this open's own.
    XELKey fileKey;
    QFile physical;
    qint64 dataPosition = 0;
    qint64 writtenBackTo = 0;
    // Ended before physical closes.
    std::unique_ptr<FlushBehind> flushBehind;
    std::vector<char> scratch;
    // The header of a new data file, until it goes out with the first bytes.
    std::vector<char> pendingHeader;
    QIODevice::OpenMode mode = QIODevice::NotOpen;
    std::atomic<bool> unfinished{false};
};

} // namespace Coffrex
