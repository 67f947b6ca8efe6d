/*
 * Turns one Word, Excel or PowerPoint file into a PDF by running LibreOffice once, headless.
 * exportToPdf validates the suffix, kind and container, makes a work folder beside the target that
 * holds the output and a profile written from profileSettings, and starts soffice with the
 * arguments from arguments(). OfficeConfinement wraps the start: open() before it, its child
 * modifier in the forked child, started() right after start(), and networkIsolated() once the
 * child is running. The run is then polled until it ends, runs out of time or is cancelled, and
 * the finished PDF is renamed over the target.
 */
#include "preview/officeexporter.h"

#include "preview/officeconfinement.h"
#include "preview/officecontainer.h"

#include "base/programexit.h"

#include "childlifetime.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The Office types LibreOffice may read, each with the one import filter it is read with and
// the container its bytes must start with.
struct OfficeType
{
    const char *suffix;
    const char *kind;
    // The name passed to --infilter, so LibreOffice reads the file only with this filter.
    const char *filter;
    // The folder of the main part in an Office Open XML package (a ZIP file); null for the
    // older types, which are OLE2 compound files (their filters refuse one another's files,
    // while the Office Open XML filters would read a package of another type as empty).
    const char *packageFolder;
    // The phrase shown when the bytes are not this type's container.
    const char *what;
};

// officeTypeOf returns the first entry whose suffix matches, so each suffix appears once.
const OfficeType kOfficeTypes[] = {
    {"doc", "word", "MS Word 97", nullptr, "a Word 97-2003 document"},
    {"docx", "word", "MS Word 2007 XML", "word/", "a Word document"},
    {"xls", "excel", "MS Excel 97", nullptr, "an Excel 97-2003 workbook"},
    {"xlsx", "excel", "Calc MS Excel 2007 XML", "xl/", "an Excel workbook"},
    {"ppt", "powerpoint", "MS PowerPoint 97", nullptr, "a PowerPoint 97-2003 presentation"},
    {"pptx", "powerpoint", "Impress MS PowerPoint 2007 XML", "ppt/", "a PowerPoint presentation"},
};

// How often, at most, the wait loop looks at cancellation and the deadline.
constexpr int kPollMs = 100;
// How long a killed run is given to end and be reaped.
constexpr int kKillWaitMs = 5000;

// The suffix is what follows the last dot, lowercased: "old.report.DOCX" gives the docx entry; a
// name without a suffix gives null.
const OfficeType *officeTypeOf(const QString &fileName)
{
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    for (const OfficeType &type : kOfficeTypes) {
        if (suffix == QLatin1String(type.suffix))
            return &type;
    }
    return nullptr;
}

// A file that cannot be opened counts as not matching.
bool containerMatches(const OfficeType &type, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return type.packageFolder ? OfficeContainer::isZipWithFolder(file, type.packageFolder) : OfficeContainer::isOle2(file);
}

// A failure with ok false; `preparation` marks failures in making folders or the confinement pipe,
// before LibreOffice starts.
OfficeExporter::Result failure(const QString &message, bool preparation = false)
{
    OfficeExporter::Result result;
    result.preparationFailed = preparation;
    result.message = message;
    return result;
}

// LibreOffice's standard error without the notices it prints on every run of a Java-less
// installation.
QString errorText(const QByteArray &standardError)
{
    // Any other line is kept, so standard error that holds only the javaldx notice becomes empty,
    // and callers then use their own message.
    QStringList kept;
    for (const QString &line : QString::fromLocal8Bit(standardError).split(QLatin1Char('\n'))) {
        if (line.trimmed().startsWith(QLatin1String("Warning: failed to launch javaldx")))
            continue;
        kept << line;
    }
    return kept.join(QLatin1Char('\n')).trimmed();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // NewOnly makes this fail if the file already exists; success needs the parent folders, the
    // whole content written and a flush.
    return QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly | QIODevice::NewOnly)
        && file.write(content) == content.size() && file.flush();
}

void warnNotIsolatedOnce()
{
    // exchange returns true to every caller after the first, so the warning is logged once per
    // process, whichever thread asks first.
    static std::atomic_bool warned{false};
    if (!warned.exchange(true))
        qWarning("Orvane Sign previews: this system allows no network namespace for LibreOffice; only its profile "
                 "keeps Office exports offline");
}

int remainingMs(const QDeadlineTimer &deadline)
{
    // Clamped to 0 to 100 ms: 250 ms left waits 100 ms; an expired deadline gives 0, so the next
    // check finds hasExpired().
    return int(qBound(qint64(0), deadline.remainingTime(), qint64(kPollMs)));
}

}  // namespace

QString OfficeExporter::officeProgram()
{
    // Any non-empty value wins over the PATH search, and it is not checked here.
    const QString configured = qEnvironmentVariable("ORVANE_SIGN_SOFFICE");
    if (!configured.isEmpty())
        return configured;
    return QStandardPaths::findExecutable(QStringLiteral("soffice"));
}

QString OfficeExporter::importFilter(const QString &fileName)
{
    const OfficeType *type = officeTypeOf(fileName);
    return type ? QLatin1String(type->filter) : QString();
}

QStringList OfficeExporter::arguments(const QString &profileUrl, const QString &outputFolder, const QString &source,
                                      const QString &importFilter)
{
    // The profile option comes first, and the source comes last, after the output folder.
    return {QStringLiteral("-env:UserInstallation=") + profileUrl,
            QStringLiteral("--headless"),
            QStringLiteral("--invisible"),
            QStringLiteral("--norestore"),
            QStringLiteral("--nologo"),
            QStringLiteral("--nodefault"),
            QStringLiteral("--nolockcheck"),
            QStringLiteral("--infilter=") + importFilter,
            QStringLiteral("--convert-to"),
            QStringLiteral("pdf"),
            QStringLiteral("--outdir"),
            outputFolder,
            source};
}

QByteArray OfficeExporter::profileSettings()
{
    // No location is trusted (SecureURL stays empty), so with BlockUntrustedRefererLinks no
    // document may fetch a linked picture or any other outside resource; links are never
    // updated (Writer 0, Calc 1: "never"), formulas such as WEBSERVICE() are never
    // recalculated on load, and macros never run.
    const char *items[][3] = {
        {"/org.openoffice.Office.Common/Security/Scripting", "BlockUntrustedRefererLinks", "true"},
        {"/org.openoffice.Office.Common/Security/Scripting", "DisableMacrosExecution", "true"},
        {"/org.openoffice.Office.Common/Security/Scripting", "MacroSecurityLevel", "3"},
        {"/org.openoffice.Office.Writer/Content/Update", "Link", "0"},
        {"/org.openoffice.Office.Calc/Content/Update", "Link", "1"},
        {"/org.openoffice.Office.Calc/Formula/Load", "OOXMLRecalcMode", "1"},
        {"/org.openoffice.Office.Calc/Formula/Load", "ODFRecalcMode", "1"},
    };
    // The root element of an .xcu file; each item below adds one property with the "fuse"
    // operation.
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
                     "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
                     "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
    for (const auto &item : items) {
        xml += QByteArray("<item oor:path=\"") + item[0] + "\"><prop oor:name=\"" + item[1]
            + "\" oor:op=\"fuse\"><value>" + item[2] + "</value></prop></item>\n";
    }
    xml += "</oor:items>\n";
    return xml;
}

OfficeExporter::Result OfficeExporter::exportToPdf(const QString &source, const QString &target, const QString &kind,
                                                   int timeoutMs)
{
    Limits limits;
    limits.timeoutMs = timeoutMs;
    return exportToPdf(source, target, kind, limits);
}

OfficeExporter::Result OfficeExporter::exportToPdf(const QString &source, const QString &target, const QString &kind,
                                                   const Limits &limits, const std::atomic_bool *cancelled)
{
    // The kind must agree with the suffix: "a.xlsx" asked for as "word" is refused before anything
    // is read.
    const OfficeType *type = officeTypeOf(source);
    if (!type || kind != QLatin1String(type->kind))
        return failure(QStringLiteral("Unsupported Office preview kind: %1").arg(kind));
    if (!QFileInfo(source).isFile())
        return failure(QStringLiteral("Source not found: %1").arg(source));
    // The container check comes before any folder is made, so a mismatched file leaves nothing
    // behind.
    if (!containerMatches(*type, source))
        return failure(QStringLiteral("%1 is not %2 (.%3).")
                           .arg(QFileInfo(source).fileName(), QLatin1String(type->what), QLatin1String(type->suffix)));

    const QString targetFolder = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(targetFolder))
        return failure(QStringLiteral("Cannot create the folder %1.").arg(targetFolder), true);
    // One folder beside the target (same file system, so the final rename is atomic) holds the
    // output and the profile of this run; it goes when the run ends.
    QTemporaryDir work(targetFolder + QLatin1String("/.export-XXXXXX"));
    if (!work.isValid())
        return failure(work.errorString(), true);
    const QString output = work.filePath(QStringLiteral("pdf"));
    const QString profile = work.filePath(QStringLiteral("profile"));
    // LibreOffice reads registrymodifications.xcu from the profile's "user" folder.
    if (!QDir().mkpath(output)
        || !writeFile(profile + QLatin1String("/user/registrymodifications.xcu"), profileSettings()))
        return failure(QStringLiteral("Cannot prepare the export folder %1.").arg(work.path()), true);

    const QString program = officeProgram();
    if (program.isEmpty())
        return failure(QStringLiteral("LibreOffice (soffice) was not found: install LibreOffice Writer, Calc and "
                                      "Impress to preview Word, Excel and PowerPoint documents."));

    // Settings in the order address-space limit, isolation on or off, niceness.
    OfficeConfinement confinement({limits.addressSpaceBytes, limits.networkIsolation, kNiceness});
    if (const QString error = confinement.open(); !error.isEmpty())
        return failure(QStringLiteral("Cannot start LibreOffice: %1").arg(error), true);

    QProcess process;
    process.setProgram(program);
    // Encoded: a data folder's path has spaces ("Orvane Sign Next"), which LibreOffice takes
    // only as %20 in the profile's URL.
    process.setArguments(arguments(QUrl::fromLocalFile(profile).toString(QUrl::FullyEncoded), output,
                                   QFileInfo(source).absoluteFilePath(), QLatin1String(type->filter)));
    process.setStandardInputFile(QProcess::nullDevice());
    // Runs in the forked child before exec: new session, niceness, address-space limit,
    // namespaces, parent-death signal, then one status byte to the pipe.
    process.setChildProcessModifier(confinement.childSetup());

    // One limit for the whole run, start included.
    const QDeadlineTimer deadline(limits.timeoutMs);
    process.start();
    // Closes the parent's copy of the pipe's write end at once; the child's copy is close-on-exec.
    confinement.started();
    const bool started = process.waitForStarted(int(qMax<qint64>(0, deadline.remainingTime())));
    // Read only after a successful start: the child modifier runs before exec, so its status byte
    // is already in the pipe. The read does not block, so a missing byte counts as not isolated,
    // and it closes the read end.
    const bool isolated = started && confinement.networkIsolated();
    if (started && limits.networkIsolation && !isolated)
        warnNotIsolatedOnce();
    if (!started)
        return failure(process.errorString());
    // The leader of its own session, so killGroup can signal the whole group through the negated
    // pid.
    const qint64 pid = process.processId();
    // On the program's list of children, so that quitting ends the whole group at once.
    orvane::process::trackChild(long(pid), orvane::process::ChildKind::GroupLeader);
    // Drops the tracking on every return from here on.
    const auto untrack = qScopeGuard([pid] { orvane::process::forgetChild(long(pid)); });
    bool timedOut = false;
    bool wasCancelled = false;
    // Each pass waits at most one poll; false also comes back when the process is not running,
    // which the state check tells apart from a poll that ran out.
    while (!process.waitForFinished(remainingMs(deadline))) {
        if (process.state() == QProcess::NotRunning)
            break;
        // A cancellation, or an exit of the whole program, is seen within about one poll.
        if ((cancelled && cancelled->load()) || ProgramExit::isUnderway()) {
            wasCancelled = true;
            break;
        }
        if (deadline.hasExpired()) {
            timedOut = true;
            break;
        }
    }
    // The group is killed first so soffice.bin dies with soffice; process.kill and the bounded
    // wait let QProcess reap the child and collect what it wrote to standard error. Cancellation
    // wins over the error text, and the error text wins over the time-out message.
    if (timedOut || wasCancelled) {
        OfficeConfinement::killGroup(pid);
        process.kill();
        process.waitForFinished(kKillWaitMs);
        Result result;
        result.networkIsolated = isolated;
        result.cancelled = wasCancelled;
        const QString text = errorText(process.readAllStandardError());
        result.message = wasCancelled ? QStringLiteral("The export was cancelled.")
            : text.isEmpty()          ? QStringLiteral("LibreOffice did not finish within %1 ms.").arg(limits.timeoutMs)
                                      : text;
        return result;
    }
    const QString text = errorText(process.readAllStandardError());
    Result result;
    result.networkIsolated = isolated;
    // A crash or a non-zero exit: LibreOffice's own text if any, else Qt's error string.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        result.message = text.isEmpty() ? process.errorString() : text;
        return result;
    }

    // LibreOffice names the PDF after the source's complete base name: "q3.final.xlsx" becomes
    // "pdf/q3.final.pdf".
    const QString produced = output + QLatin1Char('/') + QFileInfo(source).completeBaseName() + QLatin1String(".pdf");
    const QFileInfo producedFile(produced);
    // An empty file counts as no output.
    if (!producedFile.isFile() || producedFile.size() == 0) {
        result.message = text.isEmpty() ? QStringLiteral("LibreOffice did not create PDF output.") : text;
        return result;
    }
    // rename(2) replaces an existing target in one step.
    if (::rename(QFile::encodeName(produced).constData(), QFile::encodeName(target).constData()) != 0) {
        result.message =
            QStringLiteral("Cannot move the PDF into place: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return result;
    }
    // Owner read and write, everyone else read only.
    QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                      | QFileDevice::ReadOther);
    result.ok = true;
    return result;
}
