// orvane-sign-standin [--port N] [--code TEXT] [--devices FILE] [--update-dir DIR] [--verbose]
// Prints "listening 127.0.0.1:PORT" as its first line (so "--port 0" callers learn the port),
// then "demo activation code: CODE".
#include "minimaloffice.h"
#include "minimalpdf.h"
#include "standinserver.h"

#include <QBuffer>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QImage>
#include <QPainter>

#include <cstdio>

namespace {

// A picture to show in the native preview window: a stamp-like pattern.
QByteArray demoPicture()
{
    // Draws on a 320 by 200 canvas: a light background, a dark rectangle inset 20 pixels, a light
    // rectangle inset 40 pixels that leaves a 20 pixel frame, and a red bar 20 pixels high centred
    // across the middle.
    QImage picture(320, 200, QImage::Format_RGB32);
    picture.fill(QColor(0xf4, 0xf1, 0xe8));
    QPainter painter(&picture);
    painter.fillRect(20, 20, 280, 160, QColor(0x1d, 0x4e, 0x89));
    painter.fillRect(40, 40, 240, 120, QColor(0xf4, 0xf1, 0xe8));
    painter.fillRect(60, 90, 200, 20, QColor(0xb0, 0x2e, 0x26));
    // Ending the painter before saving makes sure every fill has reached the image.
    painter.end();
    QByteArray png;
    // The buffer writes straight into png, so the encoded file is in the array once save returns.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return png;
}

// Documents that would reach out of the preview if anything ran them or fetched what they
// link to: each addresses a path under /outside/ of this stand-in, and the request log shows
// whether anything ever came there.
void createOutsideReachingDocuments(StandinServer &server)
{
    // Each document below points at a different name under this prefix, so a logged request shows
    // which document, and which part of it (image, script or linked picture), was fetched.
    const QString outside = server.origin() + QStringLiteral("/outside/");
    // The HTML and SVG bodies are assembled as QString, because the origin is a QString, and
    // turned into UTF-8 only at the end.
    server.createDocument(QStringLiteral("Tinklalapis (HTML)"), QStringLiteral("Tinklalapis.html"),
                          ("<!doctype html><html><body><h1>Tinklalapis</h1><img src=\"" + outside + "html-image.png\">"
                           "<script>fetch('" + outside + "html-script');</script></body></html>").toUtf8(),
                          QStringLiteral("text/html"));
    server.createDocument(QStringLiteral("Brėžinys (SVG)"), QStringLiteral("Brezinys.svg"),
                          ("<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                           "width=\"200\" height=\"100\"><rect width=\"200\" height=\"100\" fill=\"#1d4e89\"/>"
                           "<image xlink:href=\"" + outside + "svg-image.png\" width=\"50\" height=\"50\"/>"
                           "<script>fetch('" + outside + "svg-script');</script></svg>").toUtf8(),
                          QStringLiteral("image/svg+xml"));
    // Here the outside address is a picture the Word document only links to, held in an external
    // relationship rather than inside the package.
    server.createDocument(QStringLiteral("Sutartis su išoriniu paveikslu"),
                          QStringLiteral("Sutartis_su_paveikslu.docx"),
                          minimalDocxWithLinkedPicture({QStringLiteral("Sutartis su paveikslu, kuris yra ne faile."),
                                                        QStringLiteral("Peržiūra jo neparsisiunčia.")},
                                                       outside + QStringLiteral("docx-picture.png")),
                          QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document"));
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvane-sign-standin"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Stand-in signing service for development, demos and tests."));
    parser.addHelpOption();
    // The default "8000" is parsed like any typed value, so the same range check below applies to
    // it.
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Port on 127.0.0.1 (0 picks a free one)."), QStringLiteral("N"),
                                        QStringLiteral("8000"));
    const QCommandLineOption codeOption(QStringLiteral("code"), QStringLiteral("Demo activation code to accept."),
                                        QStringLiteral("TEXT"));
    const QCommandLineOption devicesOption(
        QStringLiteral("devices"), QStringLiteral("Keep activated devices in this file across restarts."),
        QStringLiteral("FILE"));
    const QCommandLineOption verboseOption(QStringLiteral("verbose"),
                                           QStringLiteral("Print one line per request (never a secret)."));
    parser.addOption(portOption);
    parser.addOption(codeOption);
    parser.addOption(devicesOption);
    // Declared after the first three options but registered last, so help lists it after
    // --verbose.
    const QCommandLineOption updatesOption(
        QStringLiteral("update-dir"),
        QStringLiteral("Make and publish a signed update installer in this folder (its test root is ca/root.pem)."),
        QStringLiteral("DIR"));
    parser.addOption(verboseOption);
    parser.addOption(updatesOption);
    // process() handles --help itself and exits on an unknown option, so nothing below runs in
    // those cases.
    parser.process(app);

    // toUInt rejects negatives and non-digits, and the upper bound keeps the later quint16 cast
    // from wrapping: "70000" is refused here instead of silently becoming port 4464.
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535) {
        std::fprintf(stderr, "orvane-sign-standin: --port needs a number from 0 to 65535\n");
        // Exit status 2 marks bad usage or an unreadable device file; 1 marks a failure to listen
        // or to publish the update.
        return 2;
    }
    // The activation code, request echo and device file are all set before listen, so the first
    // request already sees them.
    StandinServer server;
    server.setDemoActivationCode(parser.value(codeOption));
    server.setEchoRequests(parser.isSet(verboseOption));
    // setDeviceFile is called only when --devices was given.
    if (parser.isSet(devicesOption) && !server.setDeviceFile(parser.value(devicesOption))) {
        std::fprintf(stderr, "orvane-sign-standin: cannot read %s\n", qPrintable(parser.value(devicesOption)));
        return 2;
    }
    // Documents are created only after listening succeeds; the outside-reaching ones embed
    // server.origin() as it stands at that point.
    if (!server.listen(quint16(port))) {
        std::fprintf(stderr, "orvane-sign-standin: cannot listen on 127.0.0.1:%u: %s\n", port,
                     qPrintable(server.errorString()));
        return 1;
    }
    // Something signed to bring into the local folder in the demo.
    server.createDocument(QStringLiteral("Paslaugų sutartis (pasirašyta)"), QStringLiteral("Paslaugu_sutartis.pdf"),
                          minimalPdf(QStringLiteral("Paslaugu sutartis - pasirasyta")));
    server.createDocument(QStringLiteral("Įgaliojimas (pasirašytas)"), QStringLiteral("Igaliojimas.pdf"),
                          minimalPdf(QStringLiteral("Igaliojimas - pasirasytas")));
    // Office documents to preview: the desktop converts them to PDF.
    server.createDocument(QStringLiteral("Sutarties projektas"), QStringLiteral("Sutarties_projektas.docx"),
                          minimalDocx({QStringLiteral("Paslaugų sutarties projektas"),
                                       QStringLiteral("1. Šalys susitaria dėl paslaugų teikimo."),
                                       QStringLiteral("2. Sutartis įsigalioja ją pasirašius.")}),
                          QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document"));
    server.createDocument(QStringLiteral("Sąmata"), QStringLiteral("Samata.xlsx"),
                          minimalXlsx({{QStringLiteral("Darbas"), QStringLiteral("Kaina")},
                                       {QStringLiteral("Projektavimas"), QStringLiteral("1200")},
                                       {QStringLiteral("Montavimas"), QStringLiteral("800")}}),
                          QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"));
    server.createDocument(QStringLiteral("Antspaudas (PNG)"), QStringLiteral("Antspaudas.png"), demoPicture(),
                          QStringLiteral("image/png"));
    createOutsideReachingDocuments(server);
    // The || stops at a failed setUpdateFolder, so publishUpdate is not attempted then; the
    // installer is requested as "valid", version "0.3.0", 256 KiB.
    if (parser.isSet(updatesOption)) {
        QString error;
        if (!server.setUpdateFolder(parser.value(updatesOption))
            || !server.publishUpdate(QStringLiteral("valid"), QStringLiteral("0.3.0"), 256 * 1024, &error)) {
            std::fprintf(stderr, "orvane-sign-standin: no update installer: %s\n", qPrintable(error));
            return 1;
        }
    }
    // These lines come only after every document and any update are in place, so a caller that
    // waits for the first line finds everything already published.
    std::printf("listening 127.0.0.1:%u\n", unsigned(server.port()));
    std::printf("demo activation code: %s\n", qPrintable(server.demoActivationCode()));
    std::printf("web application: %s/sign/app/documents/\n", qPrintable(server.origin()));
    if (parser.isSet(updatesOption))
        std::printf("update feed: %s%s (test root %s)\n", qPrintable(server.origin()),
                    qPrintable(StandinServer::updateFeedPath()), qPrintable(server.updateTestRoot()));
    // stdout is usually fully buffered when it is a pipe, so without the flush a caller reading it
    // could wait indefinitely for the port line.
    std::fflush(stdout);
    // Requests are served only from here on, inside the event loop, until the process is stopped.
    return app.exec();
}
