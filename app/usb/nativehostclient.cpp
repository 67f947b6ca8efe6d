#include "nativehostclient.h"

#include "bridge/executablelocator.h"
#include "nativemessagebuffer.h"
#include "deployment.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutex>
#include <QProcess>

#include <stdexcept>

namespace {

QMutex g_limitsLock;
NativeHostClient::Limits g_limits;

// What the child wrote to standard error; only the last part is kept, so a chatty host
// cannot grow it without bound.
constexpr qsizetype kKeptErrorOutput = 64 * 1024;

[[noreturn]] void fail(const QString &code, const QString &message)
{
    throw std::runtime_error((code + QStringLiteral(": ") + message).toStdString());
}

// The started helper; killed and reaped when the call ends, whichever way it ends.
class HelperProcess
{
public:
    HelperProcess() { m_process.setProcessChannelMode(QProcess::SeparateChannels); }
    ~HelperProcess() { stop(); }

    QProcess &process() { return m_process; }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    void collectOutput(NativeMessageBuffer &buffer)
    {
        buffer.append(m_process.readAllStandardOutput());
        m_errors.append(m_process.readAllStandardError());
        if (m_errors.size() > kKeptErrorOutput)
            m_errors.remove(0, m_errors.size() - kKeptErrorOutput);
    }

    QString errorText() const { return QString::fromUtf8(m_errors).trimmed(); }

private:
    QProcess m_process;
    QByteArray m_errors;
};

// Reads one frame into `body` within `limit` ms; false with `message` set when none came.
bool readFrame(HelperProcess &helper, NativeMessageBuffer &buffer, int limit, QByteArray *body, QString *message)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < limit) {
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
        const int wait = int(qMin<qint64>(100, limit - timer.elapsed()));
        const bool arrived = wait > 0 && helper.process().waitForReadyRead(wait);
        if (!arrived && helper.process().state() == QProcess::NotRunning) {
            // The child is gone: whatever it wrote last is all there will be.
            helper.collectOutput(buffer);
            if (buffer.take(body, &badLength) == NativeMessageBuffer::Take::Frame && !body->isEmpty())
                return true;
            break;
        }
    }
    helper.collectOutput(buffer);
    const QString errors = helper.errorText();
    *message = errors.isEmpty() ? QStringLiteral("Native host did not return a frame before timeout.") : errors;
    return false;
}

QString locateTool(const char *baseName)
{
    return ExecutableLocator::locate(ExecutableLocator::executableName(QLatin1String(baseName)));
}

}  // namespace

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
    return configured.isEmpty() ? QString::fromLatin1(Deployment::kPortalOrigin) : configured;
}

QByteArray NativeHostClient::requestBody(const QString &command, const QVariant &firstArgument)
{
    QJsonObject arguments;
    if (firstArgument.typeId() == QMetaType::QVariantMap)
        arguments = QJsonObject::fromVariantMap(firstArgument.toMap());
    arguments.insert(QStringLiteral("origin"), helperOrigin());
    const QJsonObject request{{QStringLiteral("arguments"), arguments}, {QStringLiteral("command"), command}};
    return QJsonDocument(request).toJson(QJsonDocument::Compact);
}

QJsonObject NativeHostClient::call(const Command &command, const QVariant &firstArgument)
{
    const QString program = hostPath();
    if (program.isEmpty())
        fail(QStringLiteral("ORVANE_USB_HELPER_UNAVAILABLE"), QStringLiteral("Orvane Sign native host was not found."));
    const Limits current = limits();

    HelperProcess helper;
    QProcess &process = helper.process();
    process.start(program, QStringList(), QIODevice::ReadWrite);
    if (!process.waitForStarted(current.start))
        fail(QStringLiteral("ORVANE_USB_HELPER_UNAVAILABLE"), process.errorString());

    NativeMessageBuffer buffer;
    QByteArray handshake;
    QString message;
    if (!readFrame(helper, buffer, current.handshake, &handshake, &message)) {
        helper.stop();
        fail(QStringLiteral("ORVANE_USB_HELPER_INVALID_HANDSHAKE"), message);
    }

    const QByteArray frame = NativeMessageBuffer::frame(
        requestBody(command.name, command.sendsCallerArguments ? firstArgument : QVariant()));
    const qint64 accepted = process.write(frame);
    if (accepted != frame.size() || (process.bytesToWrite() > 0 && !process.waitForBytesWritten(current.write))) {
        const QString error = process.errorString();
        helper.stop();
        fail(QStringLiteral("ORVANE_USB_HELPER_WRITE_FAILED"), error);
    }

    QByteArray response;
    const bool answered = readFrame(helper, buffer, command.responseLimit, &response, &message);
    helper.stop();
    if (!answered)
        fail(QStringLiteral("ORVANE_USB_HELPER_TIMEOUT_") + command.name, message);

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(response, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        fail(QStringLiteral("ORVANE_USB_HELPER_BAD_RESPONSE"), parseError.errorString());
    if (!document.isObject())
        fail(QStringLiteral("ORVANE_USB_HELPER_BAD_RESPONSE"), QStringLiteral("The response is not a JSON object."));
    const QJsonObject result = document.object();
    if (result.contains(QLatin1String("error"))) {
        const QJsonObject error = result.value(QLatin1String("error")).toObject();
        const QString code = error.value(QLatin1String("code")).toString();
        const QString text = error.value(QLatin1String("message")).toString();
        fail(code.isEmpty() ? QStringLiteral("ORVANE_USB_HELPER_ERROR") : code,
             text.isEmpty() ? QStringLiteral("Orvane Sign native host returned an error.") : text);
    }
    return result;
}

QJsonObject NativeHostClient::diagnose()
{
    const QString program = middlewareToolPath();
    if (program.isEmpty())
        fail(QStringLiteral("ORVANE_USB_HELPER_UNAVAILABLE"), QStringLiteral("Orvane Sign middleware CLI was not found."));
    HelperProcess helper;
    QProcess &process = helper.process();
    process.start(program, {QStringLiteral("--diagnose")}, QIODevice::ReadOnly);
    if (!process.waitForFinished(limits().diagnose)) {
        const bool started = process.state() != QProcess::NotRunning || process.error() != QProcess::FailedToStart;
        helper.stop();
        if (!started)
            fail(QStringLiteral("ORVANE_USB_HELPER_UNAVAILABLE"), process.errorString());
        fail(QStringLiteral("ORVANE_USB_HELPER_TIMEOUT_diagnose"), QStringLiteral("Diagnostics timed out."));
    }
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

void NativeHostClient::setLimitsForTesting(const Limits &limits)
{
    QMutexLocker lock(&g_limitsLock);
    g_limits = limits;
}

NativeHostClient::Limits NativeHostClient::limits()
{
    QMutexLocker lock(&g_limitsLock);
    return g_limits;
}
