/*
 * Reads a folder with opendir and readdir. It trusts d_type where that rules an entry in or out,
 * and calls fstatat on the open folder only for regular files and unknown types.
 */
#include "store/folderlisting.h"

#include <QFile>

#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

struct FolderCloser
{
    void operator()(DIR *folder) const { ::closedir(folder); }
};

}  // namespace

void FolderListing::list(const QString &folder, const std::function<void(const FolderEntry &)> &each)
{
    // The closer runs on every return, including when `each` throws.
    const std::unique_ptr<DIR, FolderCloser> listing(::opendir(QFile::encodeName(folder).constData()));
    if (!listing)
        return;
    const int folderFd = ::dirfd(listing.get());
    while (const dirent *item = ::readdir(listing.get())) {
        if (item->d_name[0] == '.')   // hidden, and "." and ".."
            continue;
        unsigned char type = item->d_type;
        struct stat status;
        const bool needsStat = type == DT_REG || type == DT_UNKNOWN;
        if (needsStat) {
            // AT_SYMLINK_NOFOLLOW keeps a link reported as unknown from passing as its target: it
            // then fails both type checks and is dropped.
            if (::fstatat(folderFd, item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            type = S_ISREG(status.st_mode) ? DT_REG : S_ISDIR(status.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (type != DT_REG && type != DT_DIR)
            continue;
        FolderEntry entry;
        entry.name = QFile::decodeName(item->d_name);
        entry.isFolder = type == DT_DIR;
        if (!entry.isFolder) {
            entry.size = qint64(status.st_size);
            // Nanoseconds are truncated to milliseconds: tv_sec 12 and tv_nsec 345678901 give
            // 12345.
            entry.modifiedMs = qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
        }
        each(entry);
    }
}
