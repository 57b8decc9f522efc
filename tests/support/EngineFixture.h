#pragma once
// The pass fixture: two temporary folders (source and destination), a real
// SyncEngine on its own QThread, helpers to change either side and to drive
// the engine through its slots (queued, as the main window does), the
// engine's reports collected on the test's thread, a convergence check, and
// fault knobs: the destination side is wrapped in a FaultySide (transfers
// that fail or never end, look-ups that cannot tell), and folders can be
// made unchangeable.
//
// Reports are received through queued connections to an object of the
// test's thread, so they are read there without races; the QTRY_* macros
// deliver them while they wait.

#include "support/FaultySide.h"
#include "support/TreeFixture.h"

#include "core/DeleteRequest.h"
#include "core/SyncEntry.h"
#include "engine/SyncEngine.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QStringList>
#include <QThread>

#include <memory>

// Test executables list the engine library before the support library on
// the link line; this reference from the test's own object makes the linker
// take the engine's objects that the fixture needs.
[[gnu::used]] static const QMetaObject *const engineFixtureLinkAnchor = &SyncEngine::staticMetaObject;

class EngineFixture
{
public:
    EngineFixture();
    ~EngineFixture();
    EngineFixture(const EngineFixture &) = delete;
    EngineFixture &operator=(const EngineFixture &) = delete;

    TreeFixture source;
    TreeFixture destination;
    // The job the engine starts with: source -> destination, manual, one-way.
    SyncEntry job;
    // The faults of the engine's destination side; may change at any time.
    std::shared_ptr<FaultPlan> faults = std::make_shared<FaultPlan>();

    // Creates the engine with `job`, moves it to its thread and starts it;
    // true once the engine reported its start-up.
    bool start();
    // Ends the thread; the engine is deleted on it.
    void stop();
    SyncEngine *engine() const { return engineObject; }

    // Requests a pass through onStart_clicked and waits for its end; returns
    // the state it ended in, or -1 when no pass ended in time. The default
    // wait is what a loaded machine may take behind a server that answers
    // late; a test of a pass that must not end passes its own.
    int runPass(int timeoutMs = 240000);
    // Hands each prompt received so far back with the given answer (skip 0
    // or 1), then waits until the engine has carried the answers out and
    // written its state. Returns the prompts answered.
    QList<DeleteRequest> answerPrompts(bool allow);
    // Sends one answer and waits until it is carried out.
    void answer(const DeleteRequest &request);
    // Runs fn on the engine's thread and waits for it.
    void onEngineThread(const std::function<void()> &fn);
    // Applies new settings through onSettings_changed and waits for them.
    void applySettings(const SyncEntry &entry);

    // Reports received on the test's thread.
    QList<DeleteRequest> prompts;
    QStringList details;
    QList<QPair<int, QString>> notices;
    QStringList illegalDeletes;
    QList<int> passEnds;
    // The page's "Last synced" texts, in their order.
    QStringList lastSyncs;
    int settled = 0;
    // The steps the page shows ("Done", "Aborted", ...).
    QStringList steps;

    // A detail line, or a page notice of type 1, holds the text.
    bool detailContains(const QString &text) const;
    bool noticeContains(const QString &text) const;

    // Relative paths of both trees, ".TRASHBIN" left out, that differ in
    // presence, kind, content or modification second; empty when converged.
    QStringList differences() const;
    // Every file and folder below root (".TRASHBIN" left out): path -> content,
    // folders with the content "<dir>".
    static QMap<QString, QByteArray> snapshot(const QString &root);
    // Relative paths present in only one of the two trees, or with other
    // content (times are not compared); empty when they hold the same.
    static QStringList contentDifferences(const QString &rootA, const QString &rootB);
    // Conflict copies below root whose relative path starts with stem
    // ("docs/a(conflicted copy of ...).txt").
    static QStringList conflictCopies(const QString &root, const QString &stem = QString());
    static QByteArray read(const QString &path);

    // Makes a folder's entries unchangeable (no file created, renamed or
    // removed in it, even for root) until the fixture ends or it is undone.
    bool setImmutable(const QString &folder, bool on);

private:
    QThread thread;
    SyncEngine *engineObject = nullptr;
    QObject receiver;
    QStringList immutableFolders;
    int answered = 0;
};
