#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// What the preview host can show, and the widget that shows it: PDFs with Qt PDF, PNG, JPEG,
// GIF and BMP pictures, and plain text (UTF-8, or UTF-16 with its byte order mark). A file is
// taken only when its name's type is one of those and its content agrees (InertContent).
class PreviewContent
{
public:
    enum class Kind { None, Pdf, Image, Text };

    // The kind of the file when it can be shown; otherwise None with the reason.
    static Kind kindOf(const QString &path, QString *reason);
    // The widget for a file of that kind; nullptr with the reason when it cannot be built
    // (a PDF whose first page does not render).
    static QWidget *create(const QString &path, Kind kind, QWidget *parent, QString *reason);
    // The widget whose first paint means the document is on screen.
    static QWidget *documentSurface(QWidget *content);

    // The text as it is shown: lines longer than kMaxDisplayLine characters are broken into
    // pieces of that length (never inside a surrogate pair), so no single line is ever laid
    // out whole; nothing is added or left out.
    static QString displayText(const QString &text);

    static constexpr qint64 kMaxTextBytes = 8 * 1024 * 1024;
    static constexpr int kMaxDisplayLine = 2000;
};
