#pragma once
// Where the wizard's source choices point: the user's home folder, the XDG
// user folders ("My Documents", "My Pictures", ...) as the toolkit reads them
// from user-dirs.dirs, and the folder of named jobs below the home folder.
// Stateless; GUI thread (the wizard), but callable from any thread.

#include <QString>

namespace StandardFolders {

QString home();
QString documents();
QString pictures();
QString movies();
QString music();

// home() + "/Tandrel": the parent of every job folder made from a job name.
QString jobsFolder();

// A job name names a folder below jobsFolder(), so it must be exactly one
// path component: not empty, not "." or "..", no "/", "\\", NUL or other
// control character.
bool isJobName(const QString &name);

// jobsFolder() + "/" + name for a usable name, jobsFolder() for an empty one,
// and an empty text for a name that is no single component (it could leave
// jobsFolder()).
QString jobFolder(const QString &name);

} // namespace StandardFolders
