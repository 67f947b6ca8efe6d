#pragma once
// The highest update version this user's program ever verified or started as an installer,
// kept in a small JSON file ("update-versions.json", {"schemaVersion":1,"highestVersion":"x.y.z"})
// in the application-local data folder, outside the updates folder, so that removing or
// replacing downloaded files does not lower it. The updater never offers, downloads or installs
// a version below it.
//
// Threading: plain file access; use from one thread at a time (the updater's GUI thread).
// Failures: a missing, unreadable or malformed file reads as "no version" (with a warning for a
// malformed one); raise() returns false with a reason when the file cannot be written (it is
// written through a temporary file and an atomic rename, mode 0600, so it is whole or absent).

#include <QString>

namespace HighestVersionRecord {

// The file's path, or empty when the application-local data folder is unavailable.
QString path();
// The recorded version (a valid semantic version), or empty.
QString load();
// Records `version` when it is above the recorded one; true when the file holds at least it.
bool raise(const QString &version, QString *error = nullptr);

}  // namespace HighestVersionRecord
