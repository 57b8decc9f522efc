#pragma once
// What becomes of the files other members send: the link asks its owner
// before it writes a byte of an announced file and again, once every byte
// arrived, before it puts the file over a local file of the same path. The
// link knows no baseline and no job settings; the owner does (the sync
// engine compares the local file with its last synchronised entry and reads
// the job's switches), so the decision is the owner's and the link carries
// it out.
//
// The link never removes a folder, a link or anything but a regular file to
// place a received one: it puts the received file beside it under a
// conflict name without asking.
//
// Thread and owner: implemented by the owner of the Network, called on the
// link's thread only, from inside the link's slots; the owner keeps it alive
// while the link may call it.

#include <QDateTime>
#include <QString>

#include <functional>

class IncomingFilePolicy
{
public:
    enum class Action
    {
        // The received file is dropped; the local file stays as it is.
        Refuse,
        // The received file takes the local file's place.
        Replace,
        // The local file keeps its contents under its conflict name; the
        // received file takes the name.
        KeepLocalAsConflict,
        // The local file becomes the newest trash version (Decision::versions
        // kept); the received file takes the name.
        MoveLocalToTrash,
        // The local file keeps the name; the received file stands beside it
        // under its conflict name (a local edit newer than the received one).
        KeepIncomingAsConflict
    };

    struct Decision
    {
        Action action = Action::Replace;
        int versions = 0;
        // Plain text for the job page when the file is refused.
        QString reason;
    };

    // The regular local file a received one would replace, as the link sees
    // it in the folder it writes in (never through a link): the file the
    // decision is about, whatever the path shows meanwhile.
    struct Standing
    {
        qint64 size = 0;
        QDateTime modified;
    };

    virtual ~IncomingFilePolicy() = default;

    // At the announcement, before any byte is written: false refuses the
    // file, with reason set to a plain text for the job page.
    virtual bool acceptsIncoming(const QString &relativePath, QString *reason) = 0;

    // When the received file is complete and differs from the regular local
    // file local at its path; modified is the time the sender announced.
    virtual Decision placeOverLocal(const QString &relativePath, const QDateTime &modified,
                                    const Standing &local) = 0;
};

// A policy made of two functions, for an owner that decides with its own
// members; an unset function takes the file (acceptsIncoming) or replaces
// the local file (placeOverLocal), as without a policy.
class IncomingFilePolicyFunctions : public IncomingFilePolicy
{
public:
    std::function<bool(const QString &, QString *)> accepts;
    std::function<Decision(const QString &, const QDateTime &, const Standing &)> place;

    bool acceptsIncoming(const QString &relativePath, QString *reason) override
    {
        return !accepts || accepts(relativePath, reason);
    }
    Decision placeOverLocal(const QString &relativePath, const QDateTime &modified,
                            const Standing &local) override
    {
        return place ? place(relativePath, modified, local) : Decision();
    }
};
