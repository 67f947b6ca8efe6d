#pragma once

#include <QByteArray>

class QIODevice;

// Whether a file's bytes are the container its Office type names, before LibreOffice ever reads
// them: an OLE2 compound file for .doc, .xls and .ppt; a ZIP package whose central directory
// names an entry in the type's main folder (word/, xl/ or ppt/) for the Office Open XML types.
// The file is outside input: only its first bytes, its end record and a central directory of
// at most kMaxDirectoryBytes are read, nothing is inflated, and every offset it gives is checked.
// Qt Core only (a fuzz target runs it); pure functions of the device's bytes.
class OfficeContainer
{
public:
    static bool isOle2(QIODevice &device);
    static bool isZipWithFolder(QIODevice &device, const QByteArray &folder);

    static constexpr qint64 kMaxDirectoryBytes = 16 * 1024 * 1024;
};
