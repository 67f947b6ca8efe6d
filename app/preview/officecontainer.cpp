/*
 * Checks whether a file's bytes have the container its Office type needs, reading only fixed parts
 * of the device and checking every position it finds before using it. isOle2 compares the first
 * eight bytes against a fixed signature. isZipWithFolder finds the ZIP end record in the file's
 * tail, uses it to read the central directory, and walks that directory's entries looking for a
 * name that begins with the folder.
 */
#include "preview/officecontainer.h"

#include <QIODevice>

namespace {

constexpr qint64 kEndRecordBytes = 22;
constexpr qint64 kMaxCommentBytes = 0xFFFF;
constexpr qint64 kDirectoryEntryBytes = 46;

// Joins `size` bytes from `at` with the first byte lowest, so bytes 0x34 0x12 give 0x1234; callers
// must keep `at + size` within `bytes`.
quint32 littleEndian(const QByteArray &bytes, qsizetype at, int size)
{
    quint32 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | quint8(bytes.at(at + i));
    return value;
}

// Empty for a negative or past-the-end offset or a failed seek, and never reads past the end, so
// an offset from the file cannot read outside it.
QByteArray readAt(QIODevice &device, qint64 offset, qint64 size)
{
    if (offset < 0 || offset > device.size() || !device.seek(offset))
        return QByteArray();
    return device.read(qMin(size, device.size() - offset));
}

}  // namespace

bool OfficeContainer::isOle2(QIODevice &device)
{
    return readAt(device, 0, 8) == QByteArray("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
}

bool OfficeContainer::isZipWithFolder(QIODevice &device, const QByteArray &folder)
{
    if (!readAt(device, 0, 4).startsWith("PK\x03\x04"))
        return false;
    // The end record is the last 22 bytes, or fewer when a comment follows it.
    const qint64 tailSize = qMin(device.size(), kEndRecordBytes + kMaxCommentBytes);
    // At most 22 + 65535 bytes: the largest end record with the longest comment.
    const QByteArray tail = readAt(device, device.size() - tailSize, tailSize);
    const qsizetype end = tail.lastIndexOf(QByteArray("PK\x05\x06", 4));
    // The last signature in the tail is taken, and it needs a whole 22-byte record after it.
    if (end < 0 || end + kEndRecordBytes > tail.size())
        return false;
    const quint32 directorySize = littleEndian(tail, end + 12, 4);
    const quint32 directoryOffset = littleEndian(tail, end + 16, 4);
    if (directorySize > kMaxDirectoryBytes)
        return false;
    const QByteArray directory = readAt(device, directoryOffset, directorySize);
    // Stops at the first entry that is cut short or lacks the entry signature; the name starts at
    // byte 46 of each entry.
    for (qsizetype at = 0; at + kDirectoryEntryBytes <= directory.size()
         && directory.mid(at, 4) == QByteArray("PK\x01\x02", 4);) {
        const quint32 nameLength = littleEndian(directory, at + 28, 2);
        if (directory.mid(at + kDirectoryEntryBytes, nameLength).startsWith(folder))
            return true;
        // Skips the fixed part plus the name, extra-field and comment lengths (entry offsets 28,
        // 30 and 32).
        at += kDirectoryEntryBytes + nameLength + littleEndian(directory, at + 30, 2) + littleEndian(directory, at + 32, 2);
    }
    return false;
}
