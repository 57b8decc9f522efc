#pragma once
// The names of look-up answers and copy results in QCOMPARE's failure lines;
// QTest finds these toString functions by argument-dependent lookup.

#include "core/FileUtils.h"
#include "core/Presence.h"

#include <QtTest>

inline char *toString(Presence presence)
{
    switch (presence) {
    case Presence::Present:
        return qstrdup("Present");
    case Presence::Absent:
        return qstrdup("Absent");
    case Presence::CannotTell:
        return qstrdup("CannotTell");
    }
    return qstrdup("?");
}

namespace FileUtils {

inline char *toString(CopyResult result)
{
    switch (result) {
    case CopyDone:
        return qstrdup("CopyDone");
    case CopySourceError:
        return qstrdup("CopySourceError");
    case CopyOpenError:
        return qstrdup("CopyOpenError");
    case CopyReadError:
        return qstrdup("CopyReadError");
    case CopyWriteError:
        return qstrdup("CopyWriteError");
    case CopyAborted:
        return qstrdup("CopyAborted");
    case CopySourceMoving:
        return qstrdup("CopySourceMoving");
    case CopyTooLarge:
        return qstrdup("CopyTooLarge");
    }
    return qstrdup(QByteArray::number(int(result)).constData());
}

} // namespace FileUtils
