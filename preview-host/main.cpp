// orvane-sign-preview-host: see previewwindow.h and previewhostoptions.h.
#include "childlifetime.h"
#include "ownerwindow.h"
#include "previewcontent.h"
#include "previewhostoptions.h"
#include "previewwindow.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

void printFailure(const QString &state, const QString &message)
{
    const QJsonObject line{{QStringLiteral("ok"), false}, {QStringLiteral("state"), state},
                           {QStringLiteral("message"), message}};
    PreviewWindow::printLine(QJsonDocument(line).toJson(QJsonDocument::Compact));
    std::fprintf(stderr, "%s\n", qPrintable(message));
}

}  // namespace

int main(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    PreviewHostOptions options;
    QString error;
    const bool parsed = PreviewHostOptions::parse(arguments, &options, &error);
    // A probe shows nothing: it needs no display.
    if (parsed && options.probe)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    if (!parsed) {
        std::fprintf(stderr, "orvane-sign-preview-host: %s\n", qPrintable(error));
        return 2;
    }
    QString reason;
    // An owner that is not a window of this display is refused before anything shows.
    QSize ownerSize;
    if (!options.probe && options.ownerWindow != 0 && !OwnerWindow::inspect(options.ownerWindow, &ownerSize, &reason)) {
        printFailure(QStringLiteral("failed"), reason);
        return 1;
    }
    const PreviewContent::Kind kind = PreviewContent::kindOf(options.file, &reason);
    if (options.probe) {
        if (kind == PreviewContent::Kind::None) {
            std::fprintf(stderr, "%s\n", qPrintable(reason));
            return 1;
        }
        return 0;
    }
    if (kind == PreviewContent::Kind::None) {
        printFailure(QStringLiteral("unsupported"), reason);
        return 1;
    }
    QWidget *content = PreviewContent::create(options.file, kind, nullptr, &reason);
    if (!content) {
        printFailure(QStringLiteral("failed"), reason);
        return 1;
    }
    // Started by the application (a pipe on standard input), the window ends with it: when the
    // pipe hangs up, and when the application dies without closing it.
    if (orvane::process::isPipeOrSocket(0) && !orvane::process::endWithParent())
        return 0;
    PreviewWindow window(options, content);
    window.watchStandardInput(0);
    window.present();
    return application.exec();
}
