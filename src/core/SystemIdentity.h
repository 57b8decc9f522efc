#pragma once
// Who and where this process runs: fresh identifiers for jobs, groups and
// temporary names, and the short host and user names that conflict copies and
// invitations carry. Stateless; callable from any thread.

#include <QString>

// 32 lower-case hexadecimal digits of a new random (version 4) UUID.
QString generateId();

// The computer's host name up to its first dot; empty when it cannot be had.
QString localHostName();

// The last component of the user's home folder path.
QString currentUserName();
