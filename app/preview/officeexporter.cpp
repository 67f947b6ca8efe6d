#include "officeexporter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <sys/types.h>
#include <unistd.h>

namespace {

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
    QStringList kept;
    for (const QString &line : QString::fromLocal8Bit(standardError).split(QLatin1Char('\n'))) {
        if (line.trimmed().startsWith(QLatin1String("Warning: failed to launch javaldx")))
            continue;
        kept << line;
    }
    return kept.join(QLatin1Char('\n')).trimmed();
}

}  // namespace

QString OfficeExporter::officeProgram()
{
    const QString configured = qEnvironmentVariable("ORVANE_SIGN_SOFFICE");
    if (!configured.isEmpty())
        return configured;
    return QStandardPaths::findExecutable(QStringLiteral("soffice"));
}

QStringList OfficeExporter::arguments(const QString &profileUrl, const QString &outputFolder, const QString &source)
{
    return {QStringLiteral("-env:UserInstallation=") + profileUrl,
            QStringLiteral("--headless"),
            QStringLiteral("--invisible"),
            QStringLiteral("--norestore"),
            QStringLiteral("--nologo"),
            QStringLiteral("--nodefault"),
            QStringLiteral("--nolockcheck"),
            QStringLiteral("--convert-to"),
            QStringLiteral("pdf"),
            QStringLiteral("--outdir"),
            outputFolder,
            source};
}

OfficeExporter::Result OfficeExporter::exportToPdf(const QString &source, const QString &target, const QString &kind,
                                                   int timeoutMs)
{
    if (kind != QLatin1String("word") && kind != QLatin1String("excel") && kind != QLatin1String("powerpoint"))
        return failure(QStringLiteral("Unsupported Office preview kind: %1").arg(kind));
    if (!QFileInfo(source).isFile())
        return failure(QStringLiteral("Source not found: %1").arg(source));

    const QString targetFolder = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(targetFolder))
        return failure(QStringLiteral("Cannot create the folder %1.").arg(targetFolder), true);
    // The output goes to a folder beside the target (same file system, so the final rename is
    // atomic); the profile may live anywhere.
    QTemporaryDir output(targetFolder + QLatin1String("/.export-XXXXXX"));
    QTemporaryDir profile(QDir::tempPath() + QLatin1String("/orvane-office-profile-XXXXXX"));
    if (!output.isValid())
        return failure(output.errorString(), true);
    if (!profile.isValid())
        return failure(profile.errorString(), true);

    const QString program = officeProgram();
    if (program.isEmpty())
        return failure(QStringLiteral("LibreOffice (soffice) was not found."));

    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments(QUrl::fromLocalFile(profile.path()).toString(), output.path(),
                                   QFileInfo(source).absoluteFilePath()));
    process.setStandardInputFile(QProcess::nullDevice());
    // A group of its own: soffice starts soffice.bin as a child, and a time-out ends both.
    process.setChildProcessModifier([] { ::setsid(); });
    process.start();
    if (!process.waitForStarted(timeoutMs))
        return failure(process.errorString());
    const qint64 pid = process.processId();
    if (!process.waitForFinished(timeoutMs)) {
        if (pid > 0)
            ::kill(-pid_t(pid), SIGKILL);
        process.kill();
        process.waitForFinished(5000);
        const QString text = errorText(process.readAllStandardError());
        return failure(text.isEmpty() ? QStringLiteral("LibreOffice did not finish within %1 ms.").arg(timeoutMs) : text);
    }
    const QString text = errorText(process.readAllStandardError());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return failure(text.isEmpty() ? process.errorString() : text);

    const QString produced = output.path() + QLatin1Char('/') + QFileInfo(source).completeBaseName() + QLatin1String(".pdf");
    const QFileInfo producedFile(produced);
    if (!producedFile.isFile() || producedFile.size() == 0)
        return failure(text.isEmpty() ? QStringLiteral("LibreOffice did not create PDF output.") : text);
    // rename(2) replaces an existing target in one step.
    if (::rename(QFile::encodeName(produced).constData(), QFile::encodeName(target).constData()) != 0)
        return failure(QStringLiteral("Cannot move the PDF into place: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                      | QFileDevice::ReadOther);
    Result result;
    result.ok = true;
    return result;
}
