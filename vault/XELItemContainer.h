#pragma once
// A folder of the vault tree and the base of XELFolder and XELVault. Lists its
// children (it owns them), creates, adds, deletes and renames them, answers
// lookups by name and path, keeps its size and hash, and keeps its children in
// an encrypted index file of its own, read on first need and written only when
// changed. A folder whose index cannot be read stays not loaded and every
// operation that needs its children fails (code 15, 22 for a damaged index),
// so a damaged index never reads as an empty folder; only an index file that
// is missing while its folder "idx" is there lists nothing, and that folder
// is marked lost (below) until its caller has filled it again. Deleting a child removes no file at once:
// its data and index files wait for the next save (XELVault). Lookups by name
// go through a table of folded names, so a large folder costs no scan per
// lookup. Used from the job threads and the GUI thread under the item locks;
// the operations without "_imp" take the folder's lock themselves.

#include "vault/XELItem.h"

#include <QList>
#include <QMultiHash>
#include <QStringList>
#include <functional>
#include <mutex>

#include <atomic>

namespace Coffrex {

class LockedPath;
class XELFile;

class XELItemContainer : public XELItem
{
    Q_OBJECT

public:
    XELItemContainer(const QString &name, XELItemContainer *parent);
    ~XELItemContainer() override;

    qint64 size() override;
    qint64 size_imp() override;
    qint64 physicalSize() override;
    qint64 physicalSize_imp() override;
    void computeHash_imp() override;
    bool isLocked(bool write, int timeoutMs) override;
    int type() const override { return ContainerType; }
    bool canAddItems() const override { return true; }
    void serialize_imp(QDataStream &stream, int version) override;

    virtual qint64 updateSize();
    virtual XELItemContainer *createFolder(const QString &name);
    virtual XELItemContainer *createFolder_imp(const QString &name);
    virtual XELFile *createFile();
    virtual XELFile *addFile(const QString &path);
    virtual XELFile *createFile_imp();
    virtual XELFile *addFile_imp(const QString &path);
    // Adds file, built for this folder under a name found free in the same
    // hold of this folder's write lock.
    void addNewFile_imp(XELFile *file);
    virtual int childCount_imp();
    virtual int childCount();
    virtual int folderCount_imp();
    virtual int folderCount();
    virtual void renameItem(const QString &oldName, const QString &newName);
    virtual void renameItem_imp(const QString &oldName, const QString &newName);
    // With mayGo, the child goes only when mayGo says yes for it (a file)
    // or for every file below it (a folder), asked while the child is held
    // so that nothing at or below it changes between the look and the
    // removal; code 23 (and nothing removed) when it says no for one.
    virtual bool deleteItem_imp(const QString &name, const std::function<bool(XELFile *)> &mayGo = nullptr);
    virtual bool deleteItem(const QString &name);
    // 0 when every index that needed writing was written, 1 otherwise; a
    // folder whose index could not be written keeps its save-needed flag.
    virtual int save();
    virtual int save_imp();
    virtual int load();
    virtual int load_imp();
    virtual void setLoaded(bool flag);
    virtual int countFiles(XELItemContainer *folder);
    virtual void computeHash();

    // The first child whose name equals name ignoring case; loads the folder
    // first and throws when its index cannot be read.
    XELItem *findChild(const QString &name);
    bool contains(const QString &name);

    // What a walk down a path found: the item (null when none stands there)
    // and the folder that holds, or would hold, the path's last name (null
    // when the way to it fails; for "/" and the empty path, the root's own).
    struct Found
    {
        XELItemContainer *folder = nullptr;
        XELItem *item = nullptr;
    };
    // Walks path as findItem reads it, holding each folder on the way in
    // held before it looks into it: for reading, and the last one for
    // writing when lastForWriting. What it found stays until held lets go.
    Found walk(const QString &path, bool lastForWriting, LockedPath &held);
    // The same walk with its holds given back at the end: for a caller that
    // holds the tree by other means (a test, or a tree no other thread sees).
    XELItem *findItem(const QString &path);
    XELItemContainer *findContainer(const QString &relativePath);
    QString uniqueName(const QString &name);
    QString getIndexFilePhysicalName(bool forWriting);
    void setSaveNeededUp();
    // Whether a save writes the child into its folder's index: all but a
    // new file whose first write has not closed.
    static bool isPublished(const XELItem *child);
    void markSaveNeeded();
    // Takes every child off and deletes it, collecting the data and index
    // files below into removals; the caller holds the write lock with descendants.
    void deleteAll_imp(QStringList &removals);
    // The files of a child about to be deleted that wait for the next save
    // (a file's data file; for a folder, those of everything below it, its
    // index and its lost mark) go into removals; the caller holds the locks.
    void collectRemovals_imp(XELItem *child, QStringList &removals);
    // Whether item is a file open through the outward interface, or a
    // folder with one below it: such an item is not deleted (code 13), as
    // its opener still reads or writes it.
    static bool holdsOpenFile(XELItem *item);
    // Whether mayGo says yes for the file item or every file below the folder.
    static bool everyFileMayGo(XELItem *item, const std::function<bool(XELFile *)> &mayGo);
    // Takes every child off and deletes it, under the write lock with
    // descendants and the default time-out (code 13 keeps the tree).
    void unloadChildren();
    void unloadChildren_imp();
    static XELItem *readItem(QDataStream &stream, int version, XELItemContainer *folder);
    void addChild(XELItem *item);
    qint64 recomputeSize();
    void markSizeStale();

    // A child was renamed: its entry in the name table follows.
    void childRenamed(XELItem *child, const QString &oldName);

    // The folder's index was found missing: its contents are unknown, not
    // empty. A mark beside the index ("<id>.lost" in "idx") keeps that
    // across opens; an index holding no children is never written in place
    // of the missing one, and the sweep removes no data file while a folder
    // is marked. markRefilled: the caller has put back everything it had
    // for the folder; the next save writes its index (empty or not) and then
    // drops the mark.
    bool isLost() const { return lostIndex; }
    // Whether a regular file stands at path (links are not followed).
    static bool isMarkFile(const QString &path);
    // The save put this folder's index in place.
    void indexWritten();
    void markRefilled();
    QString lostMarkPath();

    bool isLoaded() const { return loaded; }
    bool needsSaving() const { return saveNeeded; }
    // A snapshot of the children in list order; the folder must be loaded.
    QList<XELItem *> children();

protected:
    // Loads the children when they are not in memory; throws the load's code.
    void ensureLoaded();
    // Reads the records up to the end of the block, and the compressed block of
    // an index body; both throw code 1 when the bytes do not read cleanly.
    static QList<XELItem *> readRecords(QDataStream &block, int version, XELItemContainer *folder);
    static QByteArray uncompressBody(QIODevice *file);

    // Every change of the child list goes through these, so the name table
    // stays in step with it.
    void appendChild(XELItem *item);
    void takeChild(XELItem *item);
    void replaceChildren(const QList<XELItem *> &children);

    QList<XELItem *> items;
    std::atomic<bool> loaded{false};
    // Set by the changes of any thread on the folders above theirs, which
    // they do not hold.
    std::atomic<bool> saveNeeded{true};
    std::atomic<bool> lostIndex{false};
    std::atomic<bool> refilled{false};

private:
    static QString foldedName(const QString &name);
    void buildNameTable();

    std::mutex loadMutex;
    // Folded name to the children of that name; built on the first lookup
    // (under loadMutex, as readers holding the read lock may race to it).
    QMultiHash<QString, XELItem *> nameTable;
    std::atomic<bool> nameTableBuilt{false};
};

} // namespace Coffrex
