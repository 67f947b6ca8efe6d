// orvane-sign-mw-cli: card middleware diagnostics. `--diagnose` prints one JSON object on
// standard output and exits 0; anything else prints the usage on standard error and exits 2.
#include "diagnosticsreport.h"

#include <QJsonDocument>

#include <cstdio>
#include <cstring>
#include <exception>

int main(int argc, char **argv)
{
    if (argc != 2 || std::strcmp(argv[1], "--diagnose") != 0) {
        std::fputs("usage: orvane-sign-mw-cli --diagnose\n", stderr);
        return 2;
    }
    QJsonObject report;
    try {
        report = diagnosticsReport();
    } catch (const std::exception &failure) {
        report = QJsonObject{{QStringLiteral("tool"), QStringLiteral("orvane-sign-mw-cli")},
                             {QStringLiteral("error"), QString::fromUtf8(failure.what())}};
    }
    const QByteArray out = QJsonDocument(report).toJson(QJsonDocument::Indented);
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
