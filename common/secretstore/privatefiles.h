#pragma once

#include <QString>

class QFileDevice;

// State files (the device file, hand-off commands, logs, keys) are readable by their owner
// only: mode 0600 in folders of mode 0700.
namespace PrivateFiles {

// Creates the folder with its parents and gives the folder itself mode 0700. False when it
// cannot be created or is not a folder of this user's.
bool ensureFolder(const QString &path);
// Gives an open file mode 0600; for a QSaveFile this is its temporary file, so the file is
// private from the moment it appears under its final name.
bool restrict(QFileDevice &file);

}  // namespace PrivateFiles
