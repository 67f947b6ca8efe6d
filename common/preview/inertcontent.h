#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// What a preview may show without anything in it running or reaching out: PDF documents, the
// raster pictures the preview window reads (PNG, JPEG, GIF, BMP) and plain text. Everything
// else (HTML, SVG, XML, archives, names without an extension) is refused. A file is judged by
// its name's suffix, the allow-list, and the suffix must be confirmed by the file's first
// bytes, so a web page named ".png" is refused too. The content type given for serving names
// the text's charset explicitly. Qt Core only; the app's preview host scheme and the preview
// program share it. Pure functions (judge(path) reads the file's first bytes); no state.
class InertContent
{
public:
    enum class Kind { None, Pdf, Image, Text };

    struct Verdict
    {
        Kind kind = Kind::None;
        QByteArray contentType;   // for serving; empty when refused
        QString reason;           // why it is refused; empty when shown
        bool shown() const { return kind != Kind::None; }
    };

    // Reads up to kHeadBytes of the file.
    static Verdict judge(const QString &path);
    // `head`: the file's first bytes (up to kHeadBytes).
    static Verdict judge(const QString &fileName, const QByteArray &head);
    // The suffixes that can be shown, lower case, without the dot.
    static const QStringList &allowedSuffixes();

    static constexpr int kHeadBytes = 1024;
};
