#pragma once

#include <QString>

// Cuts a file or folder name to a length limit without breaking it: whole characters only
// (never half of a surrogate pair), at most a number of UTF-8 bytes (file systems limit a name
// to 255 bytes, and "ą" takes two), and no dot or space left at the end by the cut (Windows
// drops those, so the file would not be found under its name). A file name keeps its
// extension: the cut comes out of the part before it, so the file is still recognised by its
// type. Qt Core only, so the fuzz targets can use it.
class NameCut
{
public:
    // A folder name, or any name without an extension to keep.
    static QString cut(const QString &name, int maxUnits, int maxBytes = kMaxNameBytes);
    // A file name: the extension (see extensionOf) stays whole and the stem before it is cut.
    static QString cutFileName(const QString &name, int maxUnits, int maxBytes = kMaxNameBytes);
    static void chopTrailingDotsAndSpaces(QString *name);
    // ".pdf" of "Sutartis.pdf": the last dot and what follows it, when that is 1 to
    // kMaxExtensionUnits characters without spaces and something comes before it; else empty.
    static QString extensionOf(const QString &name);

    // Leaves room below the 255-byte limit for a "_99" suffix and an appended ".pdf".
    static constexpr int kMaxNameBytes = 240;
    // What a file system takes for one name.
    static constexpr int kFileSystemNameBytes = 255;
    static constexpr int kMaxExtensionUnits = 16;
};
