/*
 * Hands the parent to QObject and fetches error texts from a context.
 */
#include "remote/smb/SMBObject.h"

#include "remote/smb/SmbClient.h"

SMBObject::SMBObject(QObject *parent) : QObject(parent) {}

QString SMBObject::errorText(const SmbContext *context)
{
    // A null context is allowed and gives a fixed text.
    return context ? context->errorString() : QStringLiteral("no SMB context");
}
