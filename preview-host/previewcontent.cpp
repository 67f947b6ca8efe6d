/*
 * Decides which kind a previewed file is and builds the widget that shows it. kindOf starts from
 * InertContent's verdict and then proves the file really opens as that kind. create opens the file
 * again and builds a PDF view, a picture in a scroll area, or a read-only text box whose long
 * lines displayText has broken. documentSurface picks the widget whose paint shows the document.
 */
#include "previewcontent.h"

#include "inertcontent.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QPdfDocument>
#include <QPdfView>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QStringDecoder>

namespace {

// The raster formats Qt reads that the preview shows (the same as InertContent allows).
bool isShownPictureFormat(const QByteArray &format)
{
    // The name is lowered before the lookup, so a format reported as "PNG" is still accepted.
    static const QList<QByteArray> formats{"png", "jpeg", "jpg", "gif", "bmp"};
    return formats.contains(format.toLower());
}

QString decodedText(const QByteArray &bytes)
{
    // The encoding comes from a byte order mark when there is one; otherwise the bytes are read as
    // UTF-8.
    QStringDecoder decoder(QStringDecoder::encodingForData(bytes).value_or(QStringConverter::Utf8),
                           QStringConverter::Flag::Stateless);
    return decoder.decode(bytes);
}

}  // namespace

PreviewContent::Kind PreviewContent::kindOf(const QString &path, QString *reason)
{
    const InertContent::Verdict verdict = InertContent::judge(path);
    switch (verdict.kind) {
    case InertContent::Kind::None:
        *reason = verdict.reason;
        return Kind::None;
    case InertContent::Kind::Pdf: {
        QPdfDocument document;
        // This is only a trial load: the document is gone on return, and create loads it again for
        // the view.
        if (document.load(path) != QPdfDocument::Error::None || document.pageCount() < 1) {
            *reason = QStringLiteral("The PDF cannot be opened: %1").arg(path);
            return Kind::None;
        }
        return Kind::Pdf;
    }
    case InertContent::Kind::Image: {
        QImageReader reader(path);
        // The format comes from the bytes rather than the suffix, so content of any unlisted
        // format is refused whatever the file is called.
        reader.setDecideFormatFromContent(true);
        if (!reader.canRead() || !isShownPictureFormat(reader.format())) {
            *reason = QStringLiteral("The picture cannot be read: %1").arg(reader.errorString());
            return Kind::None;
        }
        return Kind::Image;
    }
    case InertContent::Kind::Text:
        // The size comes from the file system without reading the file. For example, 8 MiB plus
        // one byte (8388609) is refused, and exactly 8388608 is taken.
        if (QFileInfo(path).size() > kMaxTextBytes) {
            *reason = QStringLiteral("The text file is larger than %1 bytes.").arg(kMaxTextBytes);
            return Kind::None;
        }
        return Kind::Text;
    }
    return Kind::None;
}

QString PreviewContent::displayText(const QString &text)
{
    QString shown;
    // This reserves room for the worst case: the text plus one inserted break per kMaxDisplayLine
    // characters.
    shown.reserve(text.size() + text.size() / kMaxDisplayLine + 1);
    qsizetype lineLength = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar character = text.at(i);
        if (character == QLatin1Char('\n')) {
            lineLength = 0;
        } else if (lineLength >= kMaxDisplayLine && !character.isLowSurrogate()) {
            shown += QLatin1Char('\n');
            lineLength = 0;
        }
        shown += character;
        // A newline restarts the count instead of adding to it.
        if (character != QLatin1Char('\n'))
            ++lineLength;
    }
    return shown;
}

QWidget *PreviewContent::create(const QString &path, Kind kind, QWidget *parent, QString *reason)
{
    switch (kind) {
    case Kind::Pdf: {
        // The view neither owns its document nor survives it going first (it reads the document
        // while it is torn down): the document belongs to the application, which outlives every
        // window.
        auto *document = new QPdfDocument(QCoreApplication::instance());
        // Rendering the first page at 64×64 proves the PDF actually renders, not merely that it
        // parses.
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
        reader.setDecideFormatFromContent(true);
        // The orientation stored in the image is applied before the picture is shown.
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
        // The label is stretched to the viewport, where AlignCenter centres a smaller picture.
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
        // At most kMaxTextBytes are read here, whatever size the file has by now.
        text->setPlainText(displayText(decodedText(file.read(kMaxTextBytes))));
        return text;
    }
    case Kind::None:
        break;
    }
    *reason = QStringLiteral("No preview for this file.");
    return nullptr;
}

QWidget *PreviewContent::documentSurface(QWidget *content)
{
    // A scroll area's own widget covers its viewport (it fills its background), so the
    // viewport is never painted; that widget is what shows the picture.
    if (auto *area = qobject_cast<QScrollArea *>(content); area && area->widget())
        return area->widget();
    // For the other scroll views (the PDF view and the text box), the viewport is where the
    // document is painted.
    if (auto *scroll = qobject_cast<QAbstractScrollArea *>(content))
        return scroll->viewport();
    return content;
}
