#pragma once

#include <QString>

// Cuts a file or folder name to a length limit without breaking it: whole characters only
// (never half of a surrogate pair), at most kMaxNameBytes of UTF-8 (file systems limit a name
// to 255 bytes, and "ą" takes two), and no dot or space left at the end by the cut (Windows
// drops those, so the file would not be found under its name). Qt Core only, so the fuzz
// targets can use it.
class NameCut
{
public:
    static QString cut(const QString &name, int maxUnits);
    static void chopTrailingDotsAndSpaces(QString *name);

    // Leaves room below the 255-byte limit for a "_99" suffix and an appended ".pdf".
    static constexpr int kMaxNameBytes = 240;
};
