#pragma once

#include <QString>

class QWidget;

// What the preview host can show, and the widget that shows it: PDFs with Qt PDF, pictures
// Qt can read, and plain text.
class PreviewContent
{
public:
    enum class Kind { None, Pdf, Image, Text };

    // The kind of the file when it can be shown; otherwise None with the reason.
    static Kind kindOf(const QString &path, QString *reason);
    // The widget for a file of that kind; nullptr with the reason when it cannot be built
    // (a PDF whose first page does not render).
    static QWidget *create(const QString &path, Kind kind, QWidget *parent, QString *reason);

    static constexpr qint64 kMaxTextBytes = 8 * 1024 * 1024;
};
