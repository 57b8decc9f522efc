#pragma once
// What a look-up found at a path: the one answer of the engine's sides, the
// SMB objects and the vault helpers, so each layer passes it on as it stands.
// Only "not found" is Absent. A lost session, a refused login, a time-out, a
// folder on the way whose index cannot be read or a closed handle leave the
// answer CannotTell, which fails the operation and is never read as
// "missing": a side that cannot be read never turns into deletions. A plain
// value, neither stored nor sent.

enum class Presence
{
    Present,
    Absent,
    CannotTell
};
