#pragma once
// The entries of one folder as the root scan reads them: visible regular files with their size
// and modification time, and visible sub-folders. Hidden entries (a name starting with a dot),
// symbolic links and everything else (sockets, pipes, devices) are left out, as a listing
// without hidden, system and link entries would. One directory read and, for files, one
// stat() relative to the open folder: the scan runs this over every folder of the root.
//
// No thread rule (no shared state). A folder that cannot be opened lists nothing; an entry
// that goes away between the read and its stat() is left out.

#include <QString>

#include <functional>

struct FolderEntry
{
    QString name;
    bool isFolder = false;
    qint64 size = 0;         // files only
    qint64 modifiedMs = 0;   // files only: ms since the epoch
};

namespace FolderListing {

// Calls `each` for every entry of `folder`, in the order the file system lists them.
void list(const QString &folder, const std::function<void(const FolderEntry &)> &each);

}  // namespace FolderListing
