#include "previewcontent.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QMimeDatabase>
#include <QPdfDocument>
#include <QPdfView>
#include <QPlainTextEdit>
#include <QScrollArea>

namespace {

bool isPdf(const QMimeType &type) { return type.inherits(QStringLiteral("application/pdf")); }

}  // namespace

PreviewContent::Kind PreviewContent::kindOf(const QString &path, QString *reason)
{
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) {
        *reason = QStringLiteral("File not found or not readable: %1").arg(path);
        return Kind::None;
    }
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path);
    if (isPdf(type)) {
        QPdfDocument document;
        if (document.load(path) != QPdfDocument::Error::None || document.pageCount() < 1) {
            *reason = QStringLiteral("The PDF cannot be opened: %1").arg(path);
            return Kind::None;
        }
        return Kind::Pdf;
    }
    if (type.name().startsWith(QLatin1String("image/"))) {
        QImageReader reader(path);
        if (!reader.canRead()) {
            *reason = QStringLiteral("The picture cannot be read: %1").arg(reader.errorString());
            return Kind::None;
        }
        return Kind::Image;
    }
    if (type.inherits(QStringLiteral("text/plain"))) {
        if (info.size() > kMaxTextBytes) {
            *reason = QStringLiteral("The text file is larger than %1 bytes.").arg(kMaxTextBytes);
            return Kind::None;
        }
        return Kind::Text;
    }
    *reason = QStringLiteral("No preview for files of type %1.").arg(type.name());
    return Kind::None;
}

QWidget *PreviewContent::create(const QString &path, Kind kind, QWidget *parent, QString *reason)
{
    switch (kind) {
    case Kind::Pdf: {
        auto *document = new QPdfDocument(parent);
        if (document->load(path) != QPdfDocument::Error::None || document->pageCount() < 1
            || document->render(0, QSize(64, 64)).isNull()) {
            *reason = QStringLiteral("The first page of the PDF cannot be rendered.");
            delete document;
            return nullptr;
        }
        auto *view = new QPdfView(parent);
        view->setDocument(document);
        view->setPageMode(QPdfView::PageMode::MultiPage);
        view->setZoomMode(QPdfView::ZoomMode::FitToWidth);
        return view;
    }
    case Kind::Image: {
        QImageReader reader(path);
        reader.setAutoTransform(true);
        const QImage image = reader.read();
        if (image.isNull()) {
            *reason = QStringLiteral("The picture cannot be read: %1").arg(reader.errorString());
            return nullptr;
        }
        auto *label = new QLabel;
        label->setPixmap(QPixmap::fromImage(image));
        label->setAlignment(Qt::AlignCenter);
        auto *area = new QScrollArea(parent);
        area->setWidget(label);
        area->setWidgetResizable(true);
        return area;
    }
    case Kind::Text: {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            *reason = file.errorString();
            return nullptr;
        }
        auto *text = new QPlainTextEdit(parent);
        text->setReadOnly(true);
        text->setPlainText(QString::fromUtf8(file.read(kMaxTextBytes)));
        return text;
    }
    case Kind::None:
        break;
    }
    *reason = QStringLiteral("No preview for this file.");
    return nullptr;
}
