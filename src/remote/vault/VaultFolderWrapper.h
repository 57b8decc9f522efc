#pragma once
// The folder-state database of a job whose destination is a vault: a Folder
// whose tree is read through the vault library's outward interface. The root
// is always the vault's top folder "/"; keys are paths relative to it without
// a leading "/", and the vault path of a key is "/" followed by it. An entry's
// time is the item's creation time in the vault, the time VaultFileUtils
// gives the engine for the same item. It keeps the base's removal and
// state-file operations; the engine reads the job's state file into it as its
// baseline.
//
// A folder whose index file went missing is marked lost by the vault until
// the job has filled it again. While it is marked, the entries the baseline
// held below it are dropped at every scan instead of being marked deleted:
// the vault lost them, the user did not delete them, so they count as never
// copied (the job copies them there again) and are never proposed for
// deletion on the other side. lostFolders names such folders.
//
// A folder whose own index cannot be read or is damaged is left unread
// (unreadFolders): the entries below it keep their state and the rest of the
// tree is read. A scan that cannot read the tree at all (the top folder, a
// closed or unknown handle, a look-up that answers neither "present" nor
// "missing") changes nothing: the tables, their marks and the initialised
// flag stay as they were and nothing is reported, and readWhole is false
// until a scan reads the tree again, so a vault that could not be read never
// shows as deletions. Names that are not plain single names are
// never recorded (they could not be joined safely to a local root), nor are
// the temporary names of unfinished copies.
//
// Besides the tables it keeps each file's revision (the id of its data file,
// which every write that replaces the contents makes anew) as the last scan
// or look read it: the times the vault lists keep whole seconds and the
// creation time is what a writer stamps, so a file dated in a second the job
// was looking would count as a possible edit in every such pass; its
// revision says whether it was rewritten. The job's state file holds the
// tables, so the revisions are kept in a file of their own beside it
// (writeRevisions, readRevisions).
//
// Owned by the job's engine and used only on the job's thread. The vault
// handle is not owned and must stay open while the database is used.

#include "core/Folder.h"
#include "vault/VaultAPI.h"

class VaultFolderWrapper : public Folder
{
    Q_OBJECT
public:
    explicit VaultFolderWrapper(VaultHandle vault, QObject *parent = nullptr);
    ~VaultFolderWrapper() override;

    // Takes the three sets; the root becomes "/" whatever is given.
    void setup(const QString &root, const QSet<QString> &includeList, const QSet<QString> &excludeList,
               const QSet<QString> &excludePatterns) override;
    // Refresh one entry (relPath is a key) from the vault; an entry whose
    // look-up fails stays as it was.
    void updateFolder(const QString &relPath, int state) override;
    void updateFile(const QString &relPath, int state) override;
    // Records a file the side itself just wrote, as written (no look).
    void recordWrite(const QString &relPath, qint64 size, const QDateTime &modified, int state);
    // The revision recorded for the file at key; empty when none is known.
    QByteArray revisionOf(const QString &key) const { return revisions.value(key); }
    // The revisions of the files in the table, written whole through a
    // temporary file (nothing is written when they did not change since);
    // read back at the job's start. A file that does not read whole is not
    // used: the revisions are then unknown, as after a first scan.
    bool writeRevisions(const QString &path, QString *error);
    void readRevisions(const QString &path);
    void init() override;
    // The vault paths of the folders the vault keeps marked lost, as of the
    // last scan.
    QStringList lostFolders() const;
    // relPath (a key) is a lost folder or lies below one.
    bool inLostFolder(const QString &relPath) const;
    // The last scan read the tree (but the unread folders).
    bool readWhole() const { return wholeTree; }
    // The vault paths of the files the last scan found with fewer bytes than
    // were written to them (their data file was cut or removed on the disk);
    // they are recorded with what they hold, so the job sees them changed.
    QStringList shortFiles() const { return cutShort; }

public slots:
    void update(bool withSignals) override;
    void update();

private:
    struct Scan;
    bool scanTree(Scan &scan);
    bool excluded(const QString &key, const QString &name) const;
    void forgetBelowLostFolders(Scan &scan);
    void dropShortFiles();
    void takeShortFiles();
    void takeRevisions(const Scan &scan);
    void noteRevision(const QString &key, const QByteArray &revision);

    VaultHandle vault;
    QHash<QString, QByteArray> revisions;
    bool revisionsDirty = false;
    QStringList lost;
    QStringList cutShort;
    bool wholeTree = false;
};
