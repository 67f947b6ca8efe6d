#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>

// Exports an Office document to PDF with LibreOffice running headless ("soffice --headless
// --convert-to pdf"). A document from a stranger must stay inside its format and off the
// network, so every run
//  - names the import filter of the file's Office type (by its suffix) and first checks that
//    the bytes are of that type's container (for Office Open XML, a package with that type's
//    main folder), so a web page named ".docx" is never read as HTML, nor a workbook as an
//    empty document;
//  - gets a user profile of its own (in a temporary folder beside the target) that blocks
//    links to outside resources for untrusted documents, never updates links, never
//    recalculates formulas on load and never runs macros;
//  - runs in a network namespace of its own where the system allows one (an unprivileged user
//    namespace, or a plain network namespace for a privileged caller), so nothing it does can
//    reach another machine or a local service; `Result::networkIsolated` says whether it did;
//  - runs at a lower scheduling priority, under an address-space limit, and within one time
//    limit for the whole run (start included).
// The PDF is written beside the target under a temporary name and renamed over it, so a reader
// never sees a torn file, even while two exports of one source finish at the same moment.
//
// Blocks the calling thread for at most the time limit; LibreOffice and its children (one
// process group) are killed when it runs out or the run is cancelled. Reentrant: exports may
// run on several threads at once (OfficeExportQueue keeps the app's to one at a time).
class OfficeExporter
{
public:
    struct Result
    {
        bool ok = false;
        // Set when !ok. Whether the export could not be prepared (folders) or failed to run.
        bool preparationFailed = false;
        bool cancelled = false;
        // Whether LibreOffice ran without a network of its own.
        bool networkIsolated = false;
        QString message;
    };

    struct Limits
    {
        int timeoutMs = kTimeoutMs;
        qint64 addressSpaceBytes = kAddressSpaceBytes;
        // Off only in tests that show what the profile alone keeps out.
        bool networkIsolation = true;
    };

    // `kind` is "word", "excel" or "powerpoint" and must be the kind of the source's suffix.
    static Result exportToPdf(const QString &source, const QString &target, const QString &kind,
                              int timeoutMs = kTimeoutMs);
    // `cancelled`, when given, is read while LibreOffice runs: once true, the run is killed and
    // fails as cancelled.
    static Result exportToPdf(const QString &source, const QString &target, const QString &kind,
                              const Limits &limits, const std::atomic_bool *cancelled = nullptr);

    // The soffice program: $ORVANE_SIGN_SOFFICE when set, else "soffice" on the PATH.
    static QString officeProgram();
    // The arguments of one run (without the program).
    static QStringList arguments(const QString &profileUrl, const QString &outputFolder, const QString &source,
                                 const QString &importFilter);
    // LibreOffice's import filter for a file name's Office suffix; empty for other names.
    static QString importFilter(const QString &fileName);
    // The profile's settings (registrymodifications.xcu).
    static QByteArray profileSettings();

    static constexpr int kTimeoutMs = 120000;
    static constexpr qint64 kAddressSpaceBytes = qint64(2) * 1024 * 1024 * 1024;
    static constexpr int kNiceness = 10;
};
