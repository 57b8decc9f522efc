#pragma once
// A vault item that stands for one file. Its contents live in one physical
// file in the vault folder named after the item's id: the 512-byte header,
// then the bytes encrypted by file offset under the vault's key. Owned by its
// folder. Its contents are read and written through opens of their own
// (XELOpenFile), each with its own physical file, position and cipher state:
// the item only counts them (claim), so any number of readers, or one writer
// alone, have it open at a time, and a delete leaves an item that is open.

#include "vault/XELItem.h"

#include <QUuid>

#include <atomic>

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
    // The data file of this item's vault for the id.
    QString dataFileOf_imp(const QUuid &id);

    // One open of the item, for reading (any number at once) or for writing
    // (alone): false when it conflicts with the opens already made. Claimed
    // and given back by the outward interface, under the item's folder's
    // lock for the claim, so a delete (under the folder's write lock) sees
    // every claim made before it.
    bool claim(bool forWriting);
    void unclaim(bool forWriting);
    bool isClaimed() const { return claims.load() != 0; }

    // A write open ended: the item takes the data file it wrote (newId when
    // it wrote a new one, the old one then waiting for removal after the
    // next save), its size on the disk and the time of the close, and is
    // named by saves from here on, with its data file among those flushed
    // before any index names it. The caller holds the item's folder for
    // writing.
    void tookWrite_imp(const QUuid &newId, qint64 physicalSize);

    // The size the outward interface reports: the item's, or less when its
    // data file holds fewer bytes (gone, or cut short, by a damage or by
    // another program): never more than can be read back, so a caller that
    // recorded the item sees it changed and writes it again. One look at the
    // data file, as a scan of a folder looks at each file; a data file that
    // cannot be looked at leaves the item's size.
    qint64 listedSize();

    // A new item whose first write open has not closed yet: no save names
    // it, as its data file is not whole (nor flushed) until the close.
    void markUnfinished() { unfinished = true; }
    bool isUnfinished() const { return unfinished.load(); }

    virtual void encrypt(const QString &sourcePath);
    virtual void decrypt(const QString &targetPath);

private:
    // Moves the item to a new, empty data file; the old one waits for the next save.
    void takeNewDataFile(XELVault *vault);

    // Readers open: above 0; a writer: WriterClaim.
    static constexpr int WriterClaim = -1;
    std::atomic<int> claims{0};
    std::atomic<bool> unfinished{false};
};

} // namespace Coffrex
