#pragma once
// One deletion that a pass proposes: sent by the engine (job thread) to the job
// page (GUI thread) and sent back with the user's answer. A plain value, never
// streamed to a file.

#include <QMetaType>
#include <QString>

struct DeleteRequest
{
    enum Type : int
    {
        File = 0,
        Folder = 1
    };

    // Relative to the root of the side named by onDestination.
    QString path;
    int type = File;
    // 1: delete on the destination, 0: on the source.
    int onDestination = 0;
    // Non-zero: leave the entry alone. Passes emit 1; the page clears it only
    // when the user allows the deletion, so a lost answer never deletes.
    int skip = 1;
    // The baseline the proposal was made against: the engine counts up
    // whenever its folders change (new settings, another location), and
    // refuses an answer that carries an earlier number. The page hands the
    // request back unchanged.
    quint64 generation = 0;
};

Q_DECLARE_METATYPE(DeleteRequest)
