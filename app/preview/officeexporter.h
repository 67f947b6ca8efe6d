#pragma once

#include <QString>

// Exports an Office document to PDF with LibreOffice running headless ("soffice --headless
// --convert-to pdf"). Every run gets a user profile of its own in a temporary folder, so two
// exports at once, or a LibreOffice the user has open, never share one. The PDF is written
// beside the target under a temporary name and renamed over it, so a reader never sees a torn
// file, even while two exports of one source finish at the same moment.
//
// Blocks the calling thread (a bridge worker) for at most the time limit; LibreOffice and its
// children are killed when it runs out.
class OfficeExporter
{
public:
    struct Result
    {
        bool ok = false;
        // Set when !ok. Whether the export could not be prepared (folders) or failed to run.
        bool preparationFailed = false;
        QString message;
    };

    // `kind` is "word", "excel" or "powerpoint".
    static Result exportToPdf(const QString &source, const QString &target, const QString &kind,
                              int timeoutMs = kTimeoutMs);

    // The soffice program: $ORVANE_SIGN_SOFFICE when set, else "soffice" on the PATH.
    static QString officeProgram();
    // The arguments of one run (without the program).
    static QStringList arguments(const QString &profileUrl, const QString &outputFolder, const QString &source);

    static constexpr int kTimeoutMs = 120000;
};
