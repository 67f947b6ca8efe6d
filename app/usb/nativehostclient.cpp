/*
 * Runs the USB helper programs as short-lived child processes and turns their answers into JSON
 * objects or orvane::Failure exceptions. call() starts the native host, reads a framed handshake,
 * writes one framed request built by requestBody, reads one framed response and ends the child.
 * diagnose() runs the middleware tool with --diagnose and adds a bad exit or non-object output to
 * its report. HelperProcess owns each child and ends it on every exit path. readFrame and
 * waitForEnd wait at most 100 ms per round, so a program exit cuts them short. The time limits are
 * a mutex-guarded global that tests can replace.
 */
#include "usb/nativehostclient.h"

#include "base/executablelocator.h"
#include "usb/nativemessagebuffer.h"
#include "deployment.h"
#include "failure.h"
#include "base/ownedprocess.h"
#include "base/programexit.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutex>
#include <QProcess>

#include <cstring>

namespace {

// Limits are read and written only under this lock, and always as a whole copy.
QMutex g_limitsLock;
NativeHostClient::Limits g_limits;

// What the child wrote to standard error; only the last part is kept, so a chatty host
// cannot grow it without bound.
constexpr qsizetype kKeptErrorOutput = 64 * 1024;
// A line quoted from a helper's standard error is cut to this many characters.
constexpr qsizetype kQuotedLineLength = 400;
// The diagnostics failure report quotes this many lines of each output.
constexpr int kQuotedLines = 5;

// For example, a 500-character line becomes its first 400 characters plus an ellipsis.
QString cut(const QString &text)
{
    return text.size() > kQuotedLineLength ? text.left(kQuotedLineLength) + QStringLiteral("…") : text;
}

// Each line is trimmed before testing and cutting. Blank lines are dropped.
QStringList nonEmptyLines(const QByteArray &output)
{
    QStringList lines;
    for (const QString &line : QString::fromUtf8(output).split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty())
            lines.append(cut(line.trimmed()));
    }
    return lines;
}

// How a child that has ended ended: "exited with code 3", "was ended by signal 6 (Aborted)".
QString howItEnded(const QProcess &process)
{
    if (process.exitStatus() == QProcess::CrashExit) {
        const int signal = process.exitCode();
        // strsignal may return null, in which case only the number is shown.
        const char *name = ::strsignal(signal);
        return QStringLiteral("was ended by signal %1").arg(signal)
            + (name ? QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(name)) : QString());
    }
    return QStringLiteral("exited with code %1").arg(process.exitCode());
}

const QString kQuittingMessage = QStringLiteral("Orvane Sign is quitting.");

// "1 s", "0.5 s", "60 s".
QString seconds(int milliseconds)
{
    // For example, 1500 gives "1.5 s".
    return QString::number(milliseconds / 1000.0, 'g', 6) + QStringLiteral(" s");
}

// The started helper, an owned child in a process group of its own (with the PIN prompt the
// host starts): ended (SIGTERM, then SIGKILL after a grace period) and reaped when the call ends,
// whichever way it ends.
class HelperProcess
{
public:
    HelperProcess()
    {
        // Standard error is kept separate so it never gets mixed into the framed standard output.
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        OwnedProcess::own(&m_process);
    }
    ~HelperProcess() { stop(); }

    QProcess &process() { return m_process; }

    void stop() { OwnedProcess::end(&m_process); }

    // Standard output goes whole into the frame buffer. Standard error keeps only its last 64 KiB;
    // for example, 70 KiB drops the first 6 KiB.
    void collectOutput(NativeMessageBuffer &buffer)
    {
        buffer.append(m_process.readAllStandardOutput());
        m_errors.append(m_process.readAllStandardError());
        if (m_errors.size() > kKeptErrorOutput)
            m_errors.remove(0, m_errors.size() - kKeptErrorOutput);
    }

    // The last line the child wrote on standard error (empty when none).
    QString lastErrorLine() const
    {
        const QStringList lines = nonEmptyLines(m_errors);
        return lines.isEmpty() ? QString() : lines.last();
    }

private:
    QProcess m_process;
    QByteArray m_errors;
};

// What the frame reader waits for, named in its messages.
enum class Awaited { Handshake, Response };

// The message when the host ended without a frame: its exit or signal, whether it stopped in the
// middle of a frame, and the last line of its standard error.
QString endedMessage(HelperProcess &helper, const NativeMessageBuffer &buffer, Awaited awaited)
{
    QString message = QStringLiteral("Native host ") + howItEnded(helper.process())
        + (awaited == Awaited::Handshake ? QStringLiteral(" before its handshake") : QStringLiteral(" before answering"));
    if (buffer.pendingBytes() > 0)
        message += QStringLiteral(", in the middle of a frame");
    const QString lastLine = helper.lastErrorLine();
    return lastLine.isEmpty() ? message + QLatin1Char('.') : message + QStringLiteral(": ") + lastLine;
}

// Reads one frame into `body` within `limit` ms; false with `message` set when none came.
bool readFrame(HelperProcess &helper, NativeMessageBuffer &buffer, int limit, Awaited awaited, QByteArray *body,
               QString *message)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < limit) {
        if (ProgramExit::isUnderway()) {
            *message = kQuittingMessage;
            return false;
        }
        helper.collectOutput(buffer);
        quint32 badLength = 0;
        switch (buffer.take(body, &badLength)) {
        case NativeMessageBuffer::Take::Frame:
            if (!body->isEmpty())
                return true;
            *message = QStringLiteral("Native host returned an empty frame.");
            return false;
        case NativeMessageBuffer::Take::BadLength:
            *message = NativeMessageBuffer::badLengthMessage(badLength);
            return false;
        case NativeMessageBuffer::Take::Incomplete:
            break;
        }
        // For example, with a limit of 5000 and 4950 ms elapsed, the wait is 50 ms. It is zero
        // once the limit has passed.
        const int wait = int(qMin<qint64>(100, limit - timer.elapsed()));
        const bool arrived = wait > 0 && helper.process().waitForReadyRead(wait);
        if (!arrived && helper.process().state() == QProcess::NotRunning) {
            // The child is gone: whatever it wrote last is all there will be.
            helper.collectOutput(buffer);
            if (buffer.take(body, &badLength) == NativeMessageBuffer::Take::Frame && !body->isEmpty())
                return true;
            *message = endedMessage(helper, buffer, awaited);
            return false;
        }
    }
    // Output that arrived in the last round is collected so its final error line can be quoted.
    helper.collectOutput(buffer);
    *message = QStringLiteral("Native host did not return a frame before timeout (%1).").arg(seconds(limit));
    const QString lastLine = helper.lastErrorLine();
    if (!lastLine.isEmpty())
        *message += QStringLiteral(" Its last error output: ") + lastLine;
    return false;
}

// What went wrong with a diagnostics run that ended: a non-zero exit or a signal, or output that
// is not a JSON object; an empty object when nothing did.
QJsonObject diagnosticsFailure(const QProcess &process, const QByteArray &output, const QByteArray &errors,
                               bool outputIsObject)
{
    // Treats a crash or a non-zero exit as a failure. So is output that is not a JSON object; the
    // report says "It printed nothing" when the output is blank.
    const bool endedBadly = process.exitStatus() == QProcess::CrashExit || process.exitCode() != 0;
    if (!endedBadly && outputIsObject)
        return {};
    QJsonObject failure;
    QStringList reasons;
    if (endedBadly)
        reasons.append(QStringLiteral("The diagnostics tool ") + howItEnded(process) + QLatin1Char('.'));
    if (!outputIsObject)
        reasons.append(output.trimmed().isEmpty() ? QStringLiteral("It printed nothing.")
                                                  : QStringLiteral("Its output is not a JSON object."));
    failure.insert(QStringLiteral("message"), reasons.join(QLatin1Char(' ')));
    if (process.exitStatus() == QProcess::CrashExit)
        failure.insert(QStringLiteral("signal"), process.exitCode());
    else
        failure.insert(QStringLiteral("exitCode"), process.exitCode());
    failure.insert(QStringLiteral("standardError"), QJsonArray::fromStringList(nonEmptyLines(errors).mid(0, kQuotedLines)));
    if (!outputIsObject)
        failure.insert(QStringLiteral("standardOutput"),
                       QJsonArray::fromStringList(nonEmptyLines(output.left(kKeptErrorOutput)).mid(0, kQuotedLines)));
    return failure;
}

// Waits for the child to end within `limit` ms, giving up early when the program quits.
bool waitForEnd(QProcess &process, int limit)
{
    QElapsedTimer timer;
    timer.start();
    while (!ProgramExit::isUnderway()) {
        const qint64 left = limit - timer.elapsed();
        if (left <= 0)
            return false;
        // The child counts as ended well only if it actually started. A FailedToStart error makes
        // this return false, as a timeout does.
        if (process.waitForFinished(int(qMin<qint64>(100, left))) || process.state() == QProcess::NotRunning)
            return process.error() != QProcess::FailedToStart;
    }
    return false;
}

QString locateTool(const char *baseName)
{
    return ExecutableLocator::locate(ExecutableLocator::executableName(QLatin1String(baseName)));
}

}  // namespace

// Maps a caller's method to the host's command name, its response limit, and whether the caller's
// arguments are sent. An unknown method yields a default Command.
NativeHostClient::Command NativeHostClient::commandFor(const QString &method)
{
    const Limits current = limits();
    if (method == QLatin1String("usb:getSigningCertificate"))
        return {QStringLiteral("get-signing-certificate"), current.getSigningCertificate, false};
    if (method == QLatin1String("usb:sign"))
        return {QStringLiteral("sign"), current.sign, true};
    if (method == QLatin1String("usb:signBatch"))
        return {QStringLiteral("sign-batch"), current.signBatch, true};
    if (method == QLatin1String("usb:authenticate"))
        return {QStringLiteral("authenticate"), current.authenticate, true};
    return {};
}

QString NativeHostClient::hostPath()
{
    return locateTool(ExecutableLocator::kNativeHostBaseName);
}

QString NativeHostClient::middlewareToolPath()
{
    return locateTool(ExecutableLocator::kMiddlewareToolBaseName);
}

QString NativeHostClient::helperOrigin()
{
    const QString configured = qEnvironmentVariable("ORVANE_SIGN_HELPER_ORIGIN").trimmed();
    // The environment variable, when set and non-blank, overrides the deployment's portal origin.
    return configured.isEmpty() ? QString::fromLatin1(Deployment::kPortalOrigin) : configured;
}

QByteArray NativeHostClient::requestBody(const QString &command, const QVariant &firstArgument)
{
    QJsonObject arguments;
    // Only a map becomes the arguments. Any other value sends just the origin.
    if (firstArgument.typeId() == QMetaType::QVariantMap)
        arguments = QJsonObject::fromVariantMap(firstArgument.toMap());
    // Inserted last, so a caller's own "origin" key is always replaced.
    arguments.insert(QStringLiteral("origin"), helperOrigin());
    const QJsonObject request{{QStringLiteral("arguments"), arguments}, {QStringLiteral("command"), command}};
    return QJsonDocument(request).toJson(QJsonDocument::Compact);
}

QJsonObject NativeHostClient::call(const Command &command, const QVariant &firstArgument)
{
    const QString program = hostPath();
    if (program.isEmpty())
        throw orvane::Failure("ORVANE_USB_HELPER_UNAVAILABLE", "Orvane Sign native host was not found.");
    const Limits current = limits();

    HelperProcess helper;
    QProcess &process = helper.process();
    process.start(program, QStringList(), QIODevice::ReadWrite);
    if (!process.waitForStarted(current.start))
        throw orvane::Failure("ORVANE_USB_HELPER_UNAVAILABLE", process.errorString().toStdString());

    NativeMessageBuffer buffer;
    QByteArray handshake;
    QString message;
    // Only a non-empty frame is required. Its contents are not examined.
    if (!readFrame(helper, buffer, current.handshake, Awaited::Handshake, &handshake, &message)) {
        helper.stop();
        throw orvane::Failure("ORVANE_USB_HELPER_INVALID_HANDSHAKE", message.toStdString());
    }

    const QByteArray frame = NativeMessageBuffer::frame(
        requestBody(command.name, command.sendsCallerArguments ? firstArgument : QVariant()));
    const qint64 accepted = process.write(frame);
    // Fails if the write was not accepted whole, or if pending bytes do not drain within the write
    // limit.
    if (accepted != frame.size() || (process.bytesToWrite() > 0 && !process.waitForBytesWritten(current.write))) {
        const QString error = process.errorString();
        helper.stop();
        throw orvane::Failure("ORVANE_USB_HELPER_WRITE_FAILED", error.toStdString());
    }

    QByteArray response;
    const bool answered = readFrame(helper, buffer, command.responseLimit, Awaited::Response, &response, &message);
    // The child is ended before the response is parsed, so it never outlives the call, whatever
    // happens next.
    helper.stop();
    if (!answered && ProgramExit::isUnderway())
        throw orvane::Failure("ORVANE_USB_HELPER_CANCELLED", kQuittingMessage.toStdString());
    // The code ends with the command name, for example ORVANE_USB_HELPER_TIMEOUT_sign.
    if (!answered)
        throw orvane::Failure("ORVANE_USB_HELPER_TIMEOUT_" + command.name.toStdString(), message.toStdString());

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(response, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw orvane::Failure("ORVANE_USB_HELPER_BAD_RESPONSE", parseError.errorString().toStdString());
    if (!document.isObject())
        throw orvane::Failure("ORVANE_USB_HELPER_BAD_RESPONSE", "The response is not a JSON object.");
    const QJsonObject result = document.object();
    // An "error" member becomes a Failure with the host's code and message. Generic ones are used
    // when either is empty.
    if (result.contains(QLatin1String("error"))) {
        const QJsonObject error = result.value(QLatin1String("error")).toObject();
        const QString code = error.value(QLatin1String("code")).toString();
        const QString text = error.value(QLatin1String("message")).toString();
        throw orvane::Failure(code.isEmpty() ? "ORVANE_USB_HELPER_ERROR" : code.toStdString(),
                              text.isEmpty() ? "Orvane Sign native host returned an error." : text.toStdString());
    }
    return result;
}

QJsonObject NativeHostClient::diagnose()
{
    const QString program = middlewareToolPath();
    if (program.isEmpty())
        throw orvane::Failure("ORVANE_USB_HELPER_UNAVAILABLE", "Orvane Sign middleware CLI was not found.");
    HelperProcess helper;
    QProcess &process = helper.process();
    process.start(program, {QStringLiteral("--diagnose")}, QIODevice::ReadOnly);
    if (!waitForEnd(process, limits().diagnose)) {
        // Tells a program that never started apart from a run that timed out or was cut short by
        // the program quitting.
        const bool started = process.state() != QProcess::NotRunning || process.error() != QProcess::FailedToStart;
        helper.stop();
        if (!started)
            throw orvane::Failure("ORVANE_USB_HELPER_UNAVAILABLE", process.errorString().toStdString());
        if (ProgramExit::isUnderway())
            throw orvane::Failure("ORVANE_USB_HELPER_CANCELLED", kQuittingMessage.toStdString());
        throw orvane::Failure("ORVANE_USB_HELPER_TIMEOUT_diagnose", "Diagnostics timed out.");
    }
    // Even after the tool itself has ended, stop() still ends whatever it left running in its
    // process group.
    helper.stop();   // what it left behind in its group
    const QByteArray output = process.readAllStandardOutput();
    const QJsonDocument document = QJsonDocument::fromJson(output);
    QJsonObject report = document.object();
    // A failure is added to the report only when diagnosticsFailure finds one. A tool output that
    // is not a JSON object leaves the report empty apart from that member.
    const QJsonObject failure = diagnosticsFailure(process, output, process.readAllStandardError(), document.isObject());
    if (!failure.isEmpty())
        report.insert(QLatin1String(kToolFailureMember), failure);
    return report;
}

void NativeHostClient::setLimitsForTesting(const Limits &limits)
{
    QMutexLocker lock(&g_limitsLock);
    g_limits = limits;
}

NativeHostClient::Limits NativeHostClient::limits()
{
    // Returns a copy, so callers use one consistent set of limits even if a test replaces them
    // meanwhile.
    QMutexLocker lock(&g_limitsLock);
    return g_limits;
}
