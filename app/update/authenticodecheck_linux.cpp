// The signature check on Linux: "osslsigncode verify" on the installer, its report mapped to
// the Status / SignerName / Timestamped object the Windows check prints.
#include "authenticodecheck.h"

#include "../state/envflag.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTimer>

namespace {

QString systemCaBundle()
{
    static const char *const candidates[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                             "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};
    for (const char *candidate : candidates) {
        if (QFile::exists(QString::fromLatin1(candidate)))
            return QString::fromLatin1(candidate);
    }
    return QString();
}

// The CN of an X509_NAME_oneline text ("/C=LT/O=x/CN=Quorvent, UAB"); empty unless exactly one
// CN is there, so a value that itself holds "/CN=" cannot pass for the signer's name.
QString commonNameOf(const QString &oneline)
{
    static const QRegularExpression attribute(QStringLiteral("/([A-Za-z][A-Za-z0-9.]*)="));
    QList<QRegularExpressionMatch> matches;
    for (auto it = attribute.globalMatch(oneline); it.hasNext();)
        matches.append(it.next());
    QString name;
    int found = 0;
    for (int i = 0; i < matches.size(); ++i) {
        if (matches.at(i).captured(1) != QLatin1String("CN"))
            continue;
        const int start = matches.at(i).capturedEnd();
        const int end = i + 1 < matches.size() ? matches.at(i + 1).capturedStart() : int(oneline.size());
        name = oneline.mid(start, end - start);
        ++found;
    }
    return found == 1 ? name : QString();
}

QString signerSubject(const QString &report)
{
    const int section = report.indexOf(QLatin1String("Signer's certificate:"));
    if (section < 0)
        return QString();
    static const QRegularExpression subject(QStringLiteral("^\\s*Subject: (.*)$"),
                                            QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = subject.match(report, section);
    return match.hasMatch() ? match.captured(1).trimmed() : QString();
}

QString digestLine(const QString &report, const QString &label)
{
    const QRegularExpression line(QStringLiteral("^%1\\s*:\\s*([0-9A-Fa-f]+)").arg(QRegularExpression::escape(label)),
                                  QRegularExpression::MultilineOption);
    return line.match(report).captured(1);
}

QString statusOf(const QString &report, const QString &errors, int exitCode)
{
    if (exitCode == 0 && report.contains(QLatin1String("\nSignature verification: ok"))
        && report.trimmed().endsWith(QLatin1String("Succeeded")))
        return QStringLiteral("Valid");
    if (errors.contains(QLatin1String("No signature found")) || report.contains(QLatin1String("No signature found")))
        return QStringLiteral("NotSigned");
    const QString current = digestLine(report, QStringLiteral("Current message digest"));
    const QString calculated = digestLine(report, QStringLiteral("Calculated message digest"));
    if (!current.isEmpty() && current.compare(calculated, Qt::CaseInsensitive) != 0)
        return QStringLiteral("HashMismatch");
    if (report.contains(QLatin1String("Error: ")))
        return QStringLiteral("NotTrusted");
    return QStringLiteral("UnknownError");
}

}  // namespace

AuthenticodeCheck::AuthenticodeCheck(QObject *parent) : QObject(parent) {}

AuthenticodeCheck::~AuthenticodeCheck()
{
    if (m_process) {
        m_process->disconnect(this);
        m_process->kill();
        m_process->waitForFinished(2000);
    }
}

bool AuthenticodeCheck::isRunning() const { return m_process != nullptr; }

bool AuthenticodeCheck::start(const QString &installerPath)
{
    if (m_process)
        return false;
    m_outcome = Outcome();
    m_installerPath = installerPath;
    const QString program = QStandardPaths::findExecutable(QStringLiteral("osslsigncode"));
    if (program.isEmpty())
        return false;

    QString trusted = systemCaBundle();
    const QString testRoot = QString::fromLocal8Bit(qgetenv("ORVANE_SIGN_UPDATE_TEST_ROOT")).trimmed();
    if (environmentFlag("ORVANE_SIGN_ALLOW_LOCAL_UPDATE_FEED") && !testRoot.isEmpty()) {
        // The system's roots plus the test root, in one bundle for this check only.
        delete m_trustBundle;
        m_trustBundle = new QTemporaryFile(this);
        QFile system(trusted);
        QFile root(testRoot);
        if (!m_trustBundle->open() || !root.open(QIODevice::ReadOnly))
            return false;
        if (system.open(QIODevice::ReadOnly))
            m_trustBundle->write(system.readAll() + '\n');
        m_trustBundle->write(root.readAll());
        m_trustBundle->flush();
        trusted = m_trustBundle->fileName();
    }

    QStringList arguments{QStringLiteral("verify")};
    if (!trusted.isEmpty())
        arguments << QStringLiteral("-CAfile") << trusted << QStringLiteral("-TSA-CAfile") << trusted;
    arguments << QStringLiteral("-in") << installerPath;

    auto *process = new QProcess(this);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ORVANE_SIGN_UPDATE_PATH"), installerPath);
    process->setProcessEnvironment(environment);
    process->setProgram(program);
    process->setArguments(arguments);
    m_process = process;
    connect(process, &QProcess::finished, this, &AuthenticodeCheck::collect);
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart && m_process == process)
            collect();
    });
    auto *limit = new QTimer(process);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, process, &QProcess::kill);
    process->start();
    if (!process->waitForStarted(10000)) {
        m_process = nullptr;
        process->disconnect(this);
        process->deleteLater();
        return false;
    }
    limit->start(kTimeLimitMs);
    return true;
}

void AuthenticodeCheck::collect()
{
    QProcess *process = m_process;
    if (!process)
        return;
    m_process = nullptr;
    process->disconnect(this);
    const QString report = QString::fromLocal8Bit(process->readAllStandardOutput());
    const QString errors = QString::fromLocal8Bit(process->readAllStandardError()).trimmed();
    m_outcome.exitedNormally = process->exitStatus() == QProcess::NormalExit && process->error() != QProcess::Crashed;
    m_outcome.exitCode = process->exitCode();
    const bool timestamped = report.contains(QLatin1String("Timestamp time:"))
        && !report.contains(QLatin1String("Timestamp is not available"));
    m_outcome.output = QJsonDocument(QJsonObject{
                                         {QStringLiteral("Status"), statusOf(report, errors, m_outcome.exitCode)},
                                         {QStringLiteral("SignerName"), commonNameOf(signerSubject(report))},
                                         {QStringLiteral("Timestamped"), timestamped},
                                     })
                           .toJson(QJsonDocument::Compact);
    m_outcome.errorText = errors;
    process->deleteLater();
    delete m_trustBundle;
    m_trustBundle = nullptr;
    emit finished();
}
