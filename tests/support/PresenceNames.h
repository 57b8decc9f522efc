#pragma once
// The names of look-up answers in QCOMPARE's failure lines; QTest finds
// toString by argument-dependent lookup.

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
