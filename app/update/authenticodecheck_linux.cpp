// The signature check on Linux: osslsigncode and OpenSSL on the installer's open descriptor,
// mapped to the facts the Windows check prints.
#include "update/authenticodecheck.h"

#include "update/crlfetcher.h"
#include "update/signatureinspection.h"
#include "update/updatetestswitches.h"

#include "base/ownedprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtConcurrent>

#include <fcntl.h>
#include <unistd.h>

#ifndef ORVANE_OSSLSIGNCODE_PATH
// The osslsigncode binary used when no test path is set; a build may define
// ORVANE_OSSLSIGNCODE_PATH to name another.
#define ORVANE_OSSLSIGNCODE_PATH "/usr/bin/osslsigncode"
#endif

namespace {

// How long startProcess() waits for osslsigncode to start; past it, the step fails rather than
// waiting for the overall limit.
constexpr int kStartLimitMs = 10000;
// Cap on the bytes of signature.p7 that onExtracted() reads and passes to
// SignatureInspection::inspect.
constexpr qint64 kMaxSignatureBytes = 4 * 1024 * 1024;

// Shared by every AuthenticodeCheck in the process and set through setProgramPathForTesting();
// empty means the built-in path.
QString g_programForTesting;

QString programPath()
{
    return g_programForTesting.isEmpty() ? QStringLiteral(ORVANE_OSSLSIGNCODE_PATH) : g_programForTesting;
}

// Returns the first of these CA bundle paths that exists, checked in this order, or an empty
// string when none does; the file is not read here.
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

// Finds the first line that starts with `label`, then optional spaces, a colon and a hex run, and
// returns that run: for the line "Current message digest : 3A4F" and that label it returns "3A4F".
// Returns empty when no line matches.
QString digestLine(const QString &report, const QString &label)
{
    const QRegularExpression line(QStringLiteral("^%1\\s*:\\s*([0-9A-Fa-f]+)").arg(QRegularExpression::escape(label)),
                                  QRegularExpression::MultilineOption);
    return line.match(report).captured(1);
}

// osslsigncode's verdict on the signature as a whole (the digest of the file and the chain).
QString statusOf(const QString &report, const QString &errors, int exitCode)
{
    // The checks run in order and the first that holds decides. Valid needs exit code 0, an "ok"
    // verification line and output ending in "Succeeded" together, so a zero exit alone is not
    // enough.
    if (exitCode == 0 && report.contains(QLatin1String("\nSignature verification: ok"))
        && report.trimmed().endsWith(QLatin1String("Succeeded")))
        return QStringLiteral("Valid");
    // Either stream may carry the message, so both are searched.
    if (errors.contains(QLatin1String("No signature found")) || report.contains(QLatin1String("No signature found")))
        return QStringLiteral("NotSigned");
    const QString current = digestLine(report, QStringLiteral("Current message digest"));
    const QString calculated = digestLine(report, QStringLiteral("Calculated message digest"));
    // A mismatch is reported only when osslsigncode printed a current digest; if it printed one
    // but no calculated digest, the empty calculated value also counts as a mismatch.
    if (!current.isEmpty() && current.compare(calculated, Qt::CaseInsensitive) != 0)
        return QStringLiteral("HashMismatch");
    // With the digests agreeing or absent, any other reported failure maps to NotTrusted; output
    // that matches none of these checks falls through to UnknownError.
    if (report.contains(QLatin1String("Signature verification: failed")) || report.contains(QLatin1String("Error: ")))
        return QStringLiteral("NotTrusted");
    return QStringLiteral("UnknownError");
}

// The certificate check's own reason in osslsigncode's output ("unable to get local issuer
// certificate", "certificate has expired"), never its raw error stack.
QString verifyErrorOf(const QString &output)
{
    // Takes the first match: the text after "Verify error:", or after "Error: " at the start of a
    // line, 1 to 120 characters with no colon or newline, running to the end of the line. A reason
    // that contains a colon therefore yields no match on that line.
    static const QRegularExpression reason(QStringLiteral("(?:Verify error: ?|^\\s*Error: )([^\\n:]{1,120})$"),
                                           QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = reason.match(output);
    return match.hasMatch() ? match.captured(1).trimmed() : QString();
}

// Any state other than Good or Revoked, including Unknown, maps to "Unknown".
QString revocationName(RevocationFacts::State state)
{
    switch (state) {
    case RevocationFacts::State::Good: return QStringLiteral("Good");
    case RevocationFacts::State::Revoked: return QStringLiteral("Revoked");
    case RevocationFacts::State::Unknown: break;
    }
    return QStringLiteral("Unknown");
}

}  // namespace

// One check from start() to finished(): the descriptor, the private folder and the running
// step, each step starting the next from its result.
struct AuthenticodeCheck::Run
{
    // crls gets no QObject parent because it lives inside Run; a null m_network makes CrlFetcher
    // create a manager of its own. The limit timer fires once and calls onTimeLimit() through the
    // connection made in start().
    explicit Run(AuthenticodeCheck *owner) : owner(owner), crls(owner->m_network, nullptr)
    {
        limit.setSingleShot(true);
    }

    ~Run()
    {
        // The child is stopped and the workers are waited for before the descriptor closes, so
        // nothing that still reads /dev/fd/N loses it partway through.
        stopEverything();
        closeDescriptor();
    }

    // Ends whatever runs, without a result.
    void stopEverything()
    {
        // Cleared first, so isRunning() reports false even though no finished() will follow.
        running = false;
        limit.stop();
        // Disconnecting from owner removes the lambdas that were connected with owner as context,
        // so a late signal cannot call back into this Run.
        crls.disconnect(owner);
        crls.cancel();
        if (process) {
            // process is cleared before the kill, so the finished handler from startProcess()
            // would see a different child and return.
            QProcess *child = process;
            process = nullptr;
            child->disconnect(owner);
            child->kill();
            // Waits up to two seconds for the killed child, then deletes it at once instead of
            // later, because this Run may be destroyed right after.
            child->waitForFinished(2000);
            delete child;
        }
        inspected.disconnect(owner);
        revocationChecked.disconnect(owner);
        // Blocks until the worker threads are done; they may still read the trust bundle inside
        // work, which is removed only after this.
        inspected.waitForFinished();
        revocationChecked.waitForFinished();
        work.reset();
    }

    void closeDescriptor()
    {
        // A descriptor passed in by the caller is left open; only one that start() opened is
        // closed.
        if (ownsDescriptor && descriptor >= 0)
            ::close(descriptor);
        descriptor = -1;
    }

    // osslsigncode gets this path instead of the installer's name, so it opens the inherited
    // descriptor: /dev/fd/7 for descriptor 7.
    QString descriptorPath() const { return QStringLiteral("/dev/fd/%1").arg(descriptor); }

    // Starts osslsigncode with `arguments` and calls `done` on this Run when it exits. Returns
    // false, with no callback to follow, when the child does not start within kStartLimitMs. Only
    // one child at a time is tracked, in process.
    bool startProcess(const QStringList &arguments, void (Run::*done)(QProcess *))
    {
        auto *child = new QProcess(owner);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ORVANE_SIGN_UPDATE_PATH"), installerPath);
        child->setProcessEnvironment(environment);
        child->setProgram(programPath());
        child->setArguments(arguments);
        // The child reads the installer through this descriptor, so it checks the very file the
        // digest was taken from even if the name is given to another file meanwhile.
        // Owned: it ends with the program, and quitting ends it at once.
        const int fd = descriptor;
        // The callback clears close-on-exec on the descriptor (start() opens its own with
        // O_CLOEXEC), so the descriptor stays open across the exec into osslsigncode and /dev/fd/N
        // resolves there.
        OwnedProcess::own(child, [fd] {
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0)
                ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
        });
        process = child;
        QObject::connect(child, &QProcess::finished, owner, [this, child, done] {
            // A child that is no longer the current process, such as one that stopEverything()
            // already dropped, is ignored.
            if (process != child)
                return;
            process = nullptr;
            child->disconnect(owner);
            // deleteLater keeps the child alive while `done` reads its output in takeResult().
            child->deleteLater();
            (this->*done)(child);
        });
        child->start();
        // waitForStarted blocks the calling thread for up to kStartLimitMs.
        if (!child->waitForStarted(kStartLimitMs)) {
            process = nullptr;
            child->disconnect(owner);
            child->deleteLater();
            return false;
        }
        return true;
    }

    // Reads both output streams and records the exit status, exit code and error text into
    // owner->m_outcome, which finish() completes later; a crash counts as not exiting normally.
    void takeResult(QProcess *child, QString *report, QString *errors)
    {
        *report = QString::fromLocal8Bit(child->readAllStandardOutput());
        *errors = QString::fromLocal8Bit(child->readAllStandardError()).trimmed();
        Outcome &outcome = owner->m_outcome;
        outcome.exitedNormally = child->exitStatus() == QProcess::NormalExit && child->error() != QProcess::Crashed;
        outcome.exitCode = child->exitCode();
        outcome.errorText = *errors;
    }

    bool extract()
    {
        // Step one: osslsigncode copies the signature out of the installer into signature.p7 in
        // the private folder.
        return startProcess({QStringLiteral("extract-signature"), QStringLiteral("-in"), descriptorPath(),
                             QStringLiteral("-out"), signaturePath()},
                            &Run::onExtracted);
    }

    QString signaturePath() const { return work->filePath(QStringLiteral("signature.p7")); }

    void onExtracted(QProcess *child)
    {
        QString report;
        QString errors;
        takeResult(child, &report, &errors);
        QFile file(signaturePath());
        // A failed or abnormal exit, or a signature.p7 that cannot be opened, ends the check here.
        // "No signature found" in either stream makes the status NotSigned; anything else makes it
        // UnknownError.
        if (!owner->m_outcome.exitedNormally || owner->m_outcome.exitCode != 0 || !file.open(QIODevice::ReadOnly)) {
            const bool notSigned = errors.contains(QLatin1String("No signature found"))
                || report.contains(QLatin1String("No signature found"));
            status = notSigned ? QStringLiteral("NotSigned") : QStringLiteral("UnknownError");
            detail = notSigned ? QStringLiteral("not signed") : QStringLiteral("the signature could not be read");
            finish();
            return;
        }
        // At most kMaxSignatureBytes of the file are read.
        const QByteArray der = file.read(kMaxSignatureBytes);
        QObject::connect(&inspected, &QFutureWatcher<SignerFacts>::finished, owner, [this] { onInspected(); });
        // Parsing runs on Qt's thread pool. The watcher's finished signal, connected with owner as
        // context, brings onInspected() back to owner's thread.
        inspected.setFuture(QtConcurrent::run(&SignatureInspection::inspect, der, trustBundle));
    }

    void onInspected()
    {
        signer = inspected.result();
        // When the signature cannot be parsed, status keeps its initial UnknownError and the
        // inspection's problem becomes the detail.
        if (!signer.parsed) {
            detail = signer.problem;
            finish();
            return;
        }
        // Revocation lists are fetched below, within their own limit and through the program's
        // network settings, so osslsigncode is told not to fetch them itself.
        QStringList arguments{QStringLiteral("verify"), QStringLiteral("-ignore-crl")};
        // Without a bundle, neither -CAfile nor -TSA-CAfile is passed.
        if (!trustBundle.isEmpty())
            arguments << QStringLiteral("-CAfile") << trustBundle << QStringLiteral("-TSA-CAfile") << trustBundle;
        arguments << QStringLiteral("-in") << descriptorPath();
        // Step two verifies the file through the same descriptor; a start failure ends the check
        // with status still UnknownError.
        if (!startProcess(arguments, &Run::onVerified)) {
            detail = QStringLiteral("osslsigncode could not be started");
            finish();
        }
    }

    void onVerified(QProcess *child)
    {
        QString report;
        QString errors;
        takeResult(child, &report, &errors);
        // The status comes from the verify run's output and exit code, as statusOf() decides.
        status = statusOf(report, errors, owner->m_outcome.exitCode);
        // Any status other than Valid ends the check with revocation left as NotChecked.
        if (status != QLatin1String("Valid")) {
            detail = verifyErrorOf(report + QLatin1Char('\n') + errors);
            finish();
            return;
        }
        // A signer whose certificates name no revocation list is reported as Good without any
        // fetch.
        if (signer.crlUrls.isEmpty()) {
            revocation = QStringLiteral("Good");
            finish();
            return;
        }
        QObject::connect(&crls, &CrlFetcher::finished, owner, [this] { onCrlsFetched(); });
        // CrlFetcher emits finished() once, after the event loop turns, within
        // m_revocationLimitMs.
        crls.start(signer.crlUrls, owner->m_revocationLimitMs);
    }

    void onCrlsFetched()
    {
        // Fetch failures, such as "A: no answer in time; B: reason" for two lists, stay as the
        // detail until the revocation result decides whether to show them.
        detail = crls.failures().join(QLatin1String("; "));
        QObject::connect(&revocationChecked, &QFutureWatcher<RevocationFacts>::finished, owner,
                         [this] { onRevocationChecked(); });
        // checkRevocation runs on a worker thread with the signer's chain, the lists that were
        // fetched and the trust bundle.
        revocationChecked.setFuture(
            QtConcurrent::run(&SignatureInspection::checkRevocation, signer.chain, crls.crls(), trustBundle));
    }

    void onRevocationChecked()
    {
        const RevocationFacts facts = revocationChecked.result();
        // Good clears the fetch failures. Revoked always shows the checker's own detail. Unknown
        // keeps the fetch failures when there are any and otherwise takes the checker's detail.
        revocation = revocationName(facts.state);
        // What could not be fetched says more than OpenSSL's "unable to get certificate CRL".
        if (facts.state == RevocationFacts::State::Good)
            detail.clear();
        else if (detail.isEmpty() || facts.state == RevocationFacts::State::Revoked)
            detail = facts.detail;
        finish();
    }

    void onTimeLimit()
    {
        // Everything stops before the result is written, so no step's callback can run after this
        // one. Whatever status was already set stays: a timeout during the revocation fetch
        // reports Status Valid, Revocation NotChecked and TimedOut true.
        stopEverything();
        timedOut = true;
        detail = QStringLiteral("check timed out");
        finish();
    }

    void finish()
    {
        Outcome &outcome = owner->m_outcome;
        // A timed-out check never counts as a normal exit, whatever the last child reported.
        if (timedOut)
            outcome.exitedNormally = false;
        // Detail falls back to the signer's timestamp problem only when no step set a detail.
        outcome.output = QJsonDocument(QJsonObject{
                                           {QStringLiteral("Status"), status},
                                           {QStringLiteral("SignerName"), signer.signerName},
                                           {QStringLiteral("Timestamped"), signer.timestamped},
                                           {QStringLiteral("TimestampVerified"), signer.timestampVerified},
                                           {QStringLiteral("CodeSigning"), signer.codeSigning},
                                           {QStringLiteral("Revocation"), revocation},
                                           {QStringLiteral("TimedOut"), timedOut},
                                           {QStringLiteral("Detail"), detail.isEmpty() ? signer.timestampProblem : detail},
                                       })
                             .toJson(QJsonDocument::Compact);
        // The processes and workers are done; the folder and descriptor go now. finished()
        // comes from the event loop, so a receiver may start the next check at once: this run
        // is then no longer on the stack when start() replaces it.
        limit.stop();
        work.reset();
        closeDescriptor();
        AuthenticodeCheck *check = owner;
        // The generation captured here lets the queued call drop itself when cancel() or start()
        // has bumped m_generation or cleared m_run in the meantime, so a stale finished() is never
        // emitted.
        const quint64 generation = check->m_generation;
        QMetaObject::invokeMethod(
            check,
            [check, generation] {
                if (!check->m_run || check->m_generation != generation)
                    return;
                // running stays true until here, so isRunning() reports a check in progress and
                // start() refuses until finished() is about to be emitted.
                check->m_run->running = false;
                emit check->finished();
            },
            Qt::QueuedConnection);
    }

    // Not owned: the AuthenticodeCheck whose m_run holds this Run and whose m_outcome it fills.
    AuthenticodeCheck *owner;
    // True from construction until stopEverything() or the queued call in finish() clears it.
    bool running = true;
    // Passed to osslsigncode only as ORVANE_SIGN_UPDATE_PATH, and used by start() to place the
    // private folder; the file itself is read through descriptor.
    QString installerPath;
    int descriptor = -1;
    // True only when start() opened the descriptor itself.
    bool ownsDescriptor = false;
    // The private folder beside the installer, holding signature.p7 and, with the test root,
    // trusted.pem; resetting it removes the folder.
    std::unique_ptr<QTemporaryDir> work;
    QString trustBundle;
    // A QPointer, so it reads null if the child is deleted elsewhere.
    QPointer<QProcess> process;
    QFutureWatcher<SignerFacts> inspected;
    QFutureWatcher<RevocationFacts> revocationChecked;
    CrlFetcher crls;
    QTimer limit;

    // These initial values are what finish() reports when a step ends before setting them:
    // UnknownError for the status and NotChecked for revocation.
    QString status = QStringLiteral("UnknownError");
    SignerFacts signer;
    QString revocation = QStringLiteral("NotChecked");
    QString detail;
    bool timedOut = false;
};

namespace {

// The trusted roots for this check: the system bundle, or (with the test switches) a copy of it
// with the test root added, written into the check's private folder.
QString trustBundleIn(const QTemporaryDir &work)
{
    // Empty when no system bundle exists; with a test root, the bundle then holds only that root,
    // because opening an empty name fails.
    const QString system = systemCaBundle();
    const QString testRoot = UpdateTestSwitches::testRootPath();
    // Without the test switch, the system bundle is used where it lies and nothing is written.
    if (testRoot.isEmpty())
        return system;
    QFile bundle(work.filePath(QStringLiteral("trusted.pem")));
    QFile systemFile(system);
    QFile root(testRoot);
    // Failing to create trusted.pem or to read the test root yields an empty path, which start()
    // treats as a failure only when a test root is set.
    if (!bundle.open(QIODevice::WriteOnly) || !root.open(QIODevice::ReadOnly))
        return QString();
    // The newline keeps the last system certificate's end line apart from the first line of the
    // root.
    if (systemFile.open(QIODevice::ReadOnly))
        bundle.write(systemFile.readAll() + '\n');
    bundle.write(root.readAll());
    // flush() writes out the buffered bytes before osslsigncode and the workers read the file.
    return bundle.flush() ? bundle.fileName() : QString();
}

}  // namespace

AuthenticodeCheck::AuthenticodeCheck(QObject *parent) : QObject(parent) {}

// Reset in the body so that Run's teardown, which disconnects from this object and kills the
// child, runs while this object is still whole.
AuthenticodeCheck::~AuthenticodeCheck() { m_run.reset(); }

void AuthenticodeCheck::setNetworkAccessManager(QNetworkAccessManager *network) { m_network = network; }

// Changes the program for every instance, not only this one.
void AuthenticodeCheck::setProgramPathForTesting(const QString &path) { g_programForTesting = path; }

bool AuthenticodeCheck::isAvailable(QString *why)
{
    const QFileInfo program(programPath());
    // The path must name an executable regular file; a directory or a non-executable file makes
    // the check unavailable.
    if (program.isFile() && program.isExecutable())
        return true;
    if (why)
        *why = QStringLiteral("osslsigncode is not installed at %1").arg(program.filePath());
    return false;
}

bool AuthenticodeCheck::isRunning() const { return m_run && m_run->running; }

void AuthenticodeCheck::cancel()
{
    // Bumping the generation drops a finished() that finish() has already queued, and resetting
    // the run kills any child and waits for the workers. No finished() follows a cancel.
    ++m_generation;
    m_run.reset();
}

bool AuthenticodeCheck::start(const QString &installerPath, int descriptor)
{
    // Only one check runs at a time, and only when osslsigncode is present.
    if (isRunning() || !isAvailable())
        return false;
    // Invalidates any finished() still queued from the previous run before that run is destroyed.
    ++m_generation;
    m_run.reset();
    // Every early return below leaves m_run empty and the outcome fresh, with no finished() to
    // follow; the run's destructor closes any descriptor it opened.
    m_outcome = Outcome();
    auto run = std::make_unique<Run>(this);
    run->installerPath = installerPath;
    run->descriptor = descriptor;
    // A negative descriptor means the caller has none. The installer is then opened here, refusing
    // a symlink as the last path component, and it is closed when the run ends.
    if (descriptor < 0) {
        run->descriptor = ::open(QFile::encodeName(installerPath).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        run->ownsDescriptor = true;
        if (run->descriptor < 0)
            return false;
    }
    // The private folder sits beside the installer, and QTemporaryDir replaces the XXXXXX with a
    // unique suffix. start() fails when the folder cannot be created.
    run->work = std::make_unique<QTemporaryDir>(
        QFileInfo(installerPath).absoluteDir().filePath(QStringLiteral("signature-XXXXXX")));
    if (!run->work->isValid())
        return false;
    run->trustBundle = trustBundleIn(*run->work);
    if (run->trustBundle.isEmpty() && !UpdateTestSwitches::testRootPath().isEmpty())
        return false;
    Run *started = run.get();
    // The timer is a member of the run, so it stops and is destroyed together with the run that
    // `started` points to.
    connect(&run->limit, &QTimer::timeout, this, [started] { started->onTimeLimit(); });
    // kTimeLimitMs bounds the whole check, from extraction through revocation.
    run->limit.start(kTimeLimitMs);
    // A false result means osslsigncode did not start, and the run is destroyed when start()
    // returns.
    if (!run->extract())
        return false;
    // m_run is set only after the first step has started.
    m_run = std::move(run);
    return true;
}
