#pragma once
// Common base of the SMB connection, folder and file objects. Each of them
// owns one SmbContext (its own session) and lives on the thread that made it,
// normally the job's thread.

#include <QObject>
#include <QString>

class SmbContext;

class SMBObject : public QObject
{
    Q_OBJECT
public:
    // What a look-up on the share found. Only "not found" is Absent: a lost
    // session, a refused login or a time-out leave the answer Unknown, and an
    // Unknown answer must fail the operation rather than read as "missing".
    enum Presence
    {
        Present,
        Absent,
        Unknown
    };
    Q_ENUM(Presence)

    explicit SMBObject(QObject *parent = nullptr);

    // The error text of the last failed call on the given context.
    static QString errorText(const SmbContext *context);
};
