#pragma once
// Common base of the SMB connection, folder and file objects. Each of them
// owns one SmbContext (its own session) and lives on the thread that made it,
// normally the job's thread.

#include "core/Presence.h"

#include <QObject>
#include <QString>

class SmbContext;

class SMBObject : public QObject
{
    Q_OBJECT
public:
    explicit SMBObject(QObject *parent = nullptr);

    // The error text of the last failed call on the given context.
    static QString errorText(const SmbContext *context);
};
