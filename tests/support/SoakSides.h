#pragma once
// How the soak's simulated users reach one side of a job, and how the
// oracle reads it: a folder of the local file system (the source, a local
// destination, the job's folder on a flash drive, the folder behind a
// share), a share through its own client as another computer does, a vault
// through its library as a second program does, and a folder of the cloud
// stand-in's account. Every change a user makes says what the file held
// just before (what that user saw), read in the same step where the side
// allows it, so a copy the job made meanwhile is never taken for something
// the user saw.
//
// All of it runs on the soak's thread; the cloud side calls the stand-in on
// the thread that serves it (SoakCloudHost).

#include "support/SoakOracle.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QThread>

#include <functional>

#include <sys/types.h>

class DropboxStandIn;

// A temporary name of the program (a copy in progress, a file set aside).
bool isSoakTemporaryName(const QString &name);

class SoakSide
{
public:
    virtual ~SoakSide() = default;

    // How a write reaches the file.
    enum class Write
    {
        // A new file is renamed into place (no half-written state shows).
        Whole,
        // The file is opened and rewritten in place in pieces, as an editor
        // that saves in place does; the states it passes through are told.
        InPlace
    };
    struct Put
    {
        bool existed = false;
        QByteArray replaced;
        // States the file held on the way (a part written, empty).
        QList<QByteArray> through;
        // The file went away before the new bytes could take its place (a
        // copy of the job stood at the name meanwhile): the old bytes count
        // as deleted, the new ones were not written.
        bool removedInstead = false;
    };

    virtual QString name() const = 0;
    // The side as the users see it; false (with why) when it cannot be read.
    virtual bool read(SoakTree *tree, QString *why) = 0;
    // Ready for a user's changes (false: nothing can be changed now, as in a
    // vault that a running job holds). end() after the changes.
    virtual bool begin() { return true; }
    virtual void end() {}
    virtual bool put(const QString &rel, const QByteArray &bytes, qint64 second, Write how, Put *put) = 0;
    virtual bool remove(const QString &rel, QByteArray *bytes) = 0;
    virtual bool move(const QString &from, const QString &to, QByteArray *bytes) = 0;
    virtual bool makeFolder(const QString &rel) = 0;
    // The files the folder held, by their path below the side's root.
    virtual bool removeFolder(const QString &rel, QMap<QString, QByteArray> *files) = 0;
    virtual bool moveFolder(const QString &from, const QString &to, QMap<QString, QByteArray> *files) = 0;
    // Trash versions the restore step can bring back (a local tree with
    // versions): the path below the root and the version's number.
    virtual QList<QPair<QString, int>> versions() { return {}; }
    virtual bool restore(const QString &rel, int n, QByteArray *restored, QByteArray *live, bool *hadLive)
    {
        Q_UNUSED(rel);
        Q_UNUSED(n);
        Q_UNUSED(restored);
        Q_UNUSED(live);
        Q_UNUSED(hadLive);
        return false;
    }
};

// A folder of the local file system. Changes that must happen in one step
// go through a folder of the soak's on the same file system ("bin"): a
// file is taken there first (so what it held is what was taken) and a new
// one is written there and renamed into place.
class SoakLocalSide : public SoakSide
{
public:
    SoakLocalSide(const QString &name, const QString &root, const QString &bin);

    QString root() const { return top; }
    // Everything the users change gets this owner (the share's user, so
    // that the server may change it in turn); -1 keeps root's.
    void setOwner(uid_t uid, gid_t gid)
    {
        owner = uid;
        group = gid;
    }
    // The users' changes are flushed at once (a side on the disk whose
    // power is cut: what the user saved before the pass is on the disk).
    void setFlushEachChange(bool on) { flushEach = on; }
    // The users move and remove a folder file by file (a FAT drive through
    // fusefat, whose daemon drops everything in a folder that is renamed,
    // as a script of plain renames on a fresh image shows: no sync job has
    // a part in it, and nothing it does could bring the files back).
    void setFoldersMovedFileByFile(bool on) { fileByFile = on; }

    QString name() const override { return label; }
    bool read(SoakTree *tree, QString *why) override;
    bool put(const QString &rel, const QByteArray &bytes, qint64 second, Write how, Put *put) override;
    bool remove(const QString &rel, QByteArray *bytes) override;
    bool move(const QString &from, const QString &to, QByteArray *bytes) override;
    bool makeFolder(const QString &rel) override;
    bool removeFolder(const QString &rel, QMap<QString, QByteArray> *files) override;
    bool moveFolder(const QString &from, const QString &to, QMap<QString, QByteArray> *files) override;
    QList<QPair<QString, int>> versions() override;
    bool restore(const QString &rel, int n, QByteArray *restored, QByteArray *live, bool *hadLive) override;

private:
    QString path(const QString &rel) const { return top + QLatin1Char('/') + rel; }
    QString binPath() const;
    bool renameIntoPlace(const QString &from, const QString &to);
    // Moves what is below from to the same places below to, then removes
    // from's folders (again while a pass puts more there).
    bool moveFileByFile(const QString &from, const QString &to);
    void handOver(const QString &path) const;
    void flush() const;

    QString label;
    QString top;
    QString binFolder;
    uid_t owner = uid_t(-1);
    gid_t group = gid_t(-1);
    bool flushEach = false;
    bool fileByFile = false;
    int taken = 0;
};

// A share reached as another computer reaches it: Samba's own client
// (smbclient) puts, renames and deletes through the server; what a file
// held before is read from the folder behind the share.
class SoakShareClientSide : public SoakSide
{
public:
    SoakShareClientSide(SoakLocalSide *behind, const QString &host, quint16 port, const QString &share,
                        const QString &folder, const QString &authFile, const QString &scratch);

    QString name() const override { return QStringLiteral("share client"); }
    bool read(SoakTree *tree, QString *why) override { return behind->read(tree, why); }
    bool put(const QString &rel, const QByteArray &bytes, qint64 second, Write how, Put *put) override;
    bool remove(const QString &rel, QByteArray *bytes) override;
    bool move(const QString &from, const QString &to, QByteArray *bytes) override;
    bool makeFolder(const QString &rel) override;
    bool removeFolder(const QString &rel, QMap<QString, QByteArray> *files) override;
    bool moveFolder(const QString &from, const QString &to, QMap<QString, QByteArray> *files) override;

private:
    bool client(const QString &commands);
    QString remote(const QString &rel) const;

    SoakLocalSide *behind;
    QString host;
    quint16 port;
    QString share;
    QString folder;
    QString authFile;
    QString scratch;
    int sent = 0;
};

// A vault reached through its library, as a second program does: opened
// for writing by begin() (refused while a running job holds the vault),
// saved and closed by end().
class SoakVaultSide : public SoakSide
{
public:
    SoakVaultSide(const QString &folder, const QString &password);
    ~SoakVaultSide() override;

    QString name() const override { return QStringLiteral("vault"); }
    bool read(SoakTree *tree, QString *why) override;
    bool begin() override;
    void end() override;
    bool put(const QString &rel, const QByteArray &bytes, qint64 second, Write how, Put *put) override;
    bool remove(const QString &rel, QByteArray *bytes) override;
    bool move(const QString &from, const QString &to, QByteArray *bytes) override;
    bool makeFolder(const QString &rel) override;
    bool removeFolder(const QString &rel, QMap<QString, QByteArray> *files) override;
    bool moveFolder(const QString &from, const QString &to, QMap<QString, QByteArray> *files) override;

    // The files of the vault's own folder (on the disk) with temporary
    // names: indexes and data files a save left half-way.
    QStringList leftovers() const;

private:
    bool fileBytes(void *vault, const QString &rel, QByteArray *bytes) const;
    bool listAll(void *vault, const QString &rel, SoakTree *tree, bool *whole) const;

    QString folder;
    QString password;
    void *handle = nullptr;
    int written = 0;
};

// The cloud stand-in on a thread of its own, so that it answers the job's
// requests while the soak waits for a pass.
class SoakCloudHost
{
public:
    SoakCloudHost();
    ~SoakCloudHost();
    bool start(QString *error);
    DropboxStandIn *standIn() const { return server; }
    // Runs fn on the stand-in's thread and waits for it.
    void call(const std::function<void()> &fn) const;
    // The service goes away (every request meets a closed connection) or
    // comes back.
    void setOffline(bool offline);
    QString token() const { return QStringLiteral("soak-token-3e81"); }

private:
    QThread thread;
    // Lives on the thread; calls are made through it.
    QObject *context = nullptr;
    DropboxStandIn *server = nullptr;
};

class SoakCloudSide : public SoakSide
{
public:
    SoakCloudSide(SoakCloudHost *host, const QString &folder);

    QString name() const override { return QStringLiteral("cloud account"); }
    bool read(SoakTree *tree, QString *why) override;
    bool put(const QString &rel, const QByteArray &bytes, qint64 second, Write how, Put *put) override;
    bool remove(const QString &rel, QByteArray *bytes) override;
    bool move(const QString &from, const QString &to, QByteArray *bytes) override;
    bool makeFolder(const QString &rel) override;
    bool removeFolder(const QString &rel, QMap<QString, QByteArray> *files) override;
    bool moveFolder(const QString &from, const QString &to, QMap<QString, QByteArray> *files) override;

private:
    QString at(const QString &rel) const { return folder + QLatin1Char('/') + rel; }
    SoakCloudHost *host;
    QString folder;
};
