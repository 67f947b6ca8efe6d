// orvane-sign-mw-cli: card middleware diagnostics. `--diagnose` prints one JSON object on
// standard output and exits 0; anything else prints the usage on standard error and exits 2.
// The PKCS#11 modules it loads may print to standard output themselves: the JSON goes out on
// a private descriptor, and their prints land on standard error.
#include "diagnosticsreport.h"
#include "childlifetime.h"
#include "descriptorio.h"
#include "frameoutput.h"

#include <QJsonDocument>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>
#include <unistd.h>

int main(int argc, char **argv)
{
    const int reportFd = orvane::ipc::takeFrameOutput();
    if (argc != 2 || std::strcmp(argv[1], "--diagnose") != 0) {
        std::fputs("usage: orvane-sign-mw-cli --diagnose\n", stderr);
        return 2;
    }
    // The app's end ends the tool (it is an owned child of the app); nobody would read the report.
    if (!orvane::process::endWithParent())
        return 1;
    QJsonObject report;
    bool complete = true;
    try {
        report = diagnosticsReport(DiagnosticsDeadlines(), &complete);
    } catch (const std::exception &failure) {
        report = QJsonObject{{QStringLiteral("tool"), QStringLiteral("orvane-sign-mw-cli")},
                             {QStringLiteral("error"), QString::fromUtf8(failure.what())}};
    }
    const QByteArray json = QJsonDocument(report).toJson(QJsonDocument::Indented);
    const bool written = orvane::ipc::writeAll(reportFd, std::string_view(json.constData(), std::size_t(json.size())));
    const int exitCode = written ? 0 : 1;
    // A part that missed its deadline still blocks its thread, inside a library that may hold
    // locks its own exit handlers want: the process ends without running them.
    if (!complete)
        ::_exit(exitCode);
    return exitCode;
}
