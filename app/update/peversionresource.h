#pragma once
// The product name and product version a Windows installer states in its own PE version
// resource (the VS_VERSIONINFO block under RT_VERSION), which its Authenticode signature
// covers. Read by a bounded parser of our own: whatever the file claims, at most
// kMaxBytesRead bytes are read, at most kMaxResources version resources of at most
// kMaxResourceBytes each are looked at, and every offset and length is checked against the
// bytes actually read. Any fault ends in "not found" with a short English problem text; the
// parser never throws.
//
// Threading: plain reads of a QIODevice the caller owns; use it on the thread that owns the
// device.

#include <QString>
#include <QStringList>

class QIODevice;

class PeVersionResource
{
public:
    // Reads the version resource of the PE image in `file` (read from its start; the device's
    // position is changed).
    static PeVersionResource read(QIODevice *file);

    // True when the version resources name a product name and a product version, and every
    // string table that names them names the same ones.
    bool found() const { return m_problem.isEmpty(); }
    QString productName() const { return m_productName; }
    QString productVersion() const { return m_productVersion; }
    // Why nothing usable was found ("no version resource", "not a PE image", ...); empty when found.
    QString problem() const { return m_problem; }

    // The product name is `product` and the product version is `version`, or `version`
    // followed by a fourth part ".0" (Windows version numbers have four parts).
    bool states(const QString &product, const QString &version) const;
    // "product "X", version "Y"" or the problem: for messages.
    QString describe() const;

    static constexpr qint64 kMaxBytesRead = 512 * 1024;
    static constexpr int kMaxResources = 4;
    static constexpr int kMaxResourceBytes = 64 * 1024;
    static constexpr int kMaxDirectoryEntries = 64;

private:
    QString m_productName;
    QString m_productVersion;
    QString m_problem = QStringLiteral("no version resource");
};
