#include "nativepreviewhost.h"

#include "../bridge/executablelocator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QProcess>
#include <QTimer>

#include <stdexcept>

namespace {

QMutex g_programLock;
QString g_programForTesting;

const QLatin1String kReadyEvent("orvane-sign-native-preview-ready");
const QLatin1String kErrorEvent("orvane-sign-native-preview-error");
constexpr int kEndGraceMs = 3000;

[[noreturn]] void fail(const QString &code, const QString &message)
{
    throw std::runtime_error((code + QLatin1String(": ") + message).toUtf8().toStdString());
}

// Page coordinates arrive as CSS numbers (fractions included); anything absurd is clamped
// before it becomes a window size.
int coordinate(const QJsonObject &bounds, const char *key)
{
    const double value = bounds.value(QLatin1String(key)).toDouble();
    if (!(value == value))
        return 0;
    return qRound(qBound(-1000000.0, value, 1000000.0));
}

}  // namespace

NativePreviewHost::NativePreviewHost(QObject *parent) : QObject(parent) {}

NativePreviewHost::~NativePreviewHost() { endRunningHost(); }

QStringList NativePreviewHost::candidates(const QString &applicationFolder)
{
    const QString folder = QDir::fromNativeSeparators(applicationFolder);
    const QString name = ExecutableLocator::executableName(QStringLiteral("orvane-sign-preview-host"));
    return {folder + QLatin1String("/orvane-preview-host/") + name,
            folder + QLatin1Char('/') + name,
            // A developer's build tree: the app and the host beside each other.
            folder + QLatin1String("/../preview-host/") + name};
}

QString NativePreviewHost::locateIn(const QString &applicationFolder)
{
    for (const QString &candidate : candidates(applicationFolder)) {
        const QFileInfo file(candidate);
        if (file.exists() && file.isFile())
            return QDir::cleanPath(file.absoluteFilePath());
    }
    return QString();
}

QString NativePreviewHost::locate()
{
    {
        QMutexLocker lock(&g_programLock);
        if (!g_programForTesting.isEmpty())
            return QFileInfo(g_programForTesting).isFile() ? g_programForTesting : QString();
    }
    return locateIn(QCoreApplication::applicationDirPath());
}

void NativePreviewHost::setProgramForTesting(const QString &program)
{
    QMutexLocker lock(&g_programLock);
    g_programForTesting = program;
}

NativePreviewHost::Bounds NativePreviewHost::normalisedBounds(const QJsonValue &value)
{
    Bounds bounds;
    if (!value.isObject())
        return bounds;
    const QJsonObject object = value.toObject();
    bounds.x = coordinate(object, "x");
    bounds.y = coordinate(object, "y");
    bounds.width = coordinate(object, "width");
    bounds.height = coordinate(object, "height");
    if (bounds.width <= 0 || bounds.height <= 0)
        return Bounds();
    bounds.width = qMax(bounds.width, kMinWidth);
    bounds.height = qMax(bounds.height, kMinHeight);
    bounds.valid = true;
    return bounds;
}

QString NativePreviewHost::identity(const QString &path, const QJsonObject &request)
{
    const QJsonObject object{{QStringLiteral("path"), path},
                             {QStringLiteral("downloadUrl"), request.value(QLatin1String("downloadUrl")).toString()},
                             {QStringLiteral("localArtifactId"), request.value(QLatin1String("localArtifactId")).toString()},
                             {QStringLiteral("fileHash"), request.value(QLatin1String("fileHash")).toString()}};
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QStringList NativePreviewHost::commandLine(const QString &path, const QString &title, const Bounds &bounds,
                                           quintptr ownerWindow, bool childMode)
{
    QStringList arguments{QStringLiteral("--file"), path, QStringLiteral("--title"),
                          title.isEmpty() ? QFileInfo(path).fileName() : title};
    if (bounds.valid) {
        arguments << QStringLiteral("--borderless") << QStringLiteral("--x") << QString::number(bounds.x)
                  << QStringLiteral("--y") << QString::number(bounds.y) << QStringLiteral("--width")
                  << QString::number(bounds.width) << QStringLiteral("--height") << QString::number(bounds.height);
    }
    if (ownerWindow != 0)
        arguments << QStringLiteral("--owner-hwnd") << QString::number(ownerWindow);
    if (childMode)
        arguments << QStringLiteral("--child");
    return arguments;
}

QByteArray NativePreviewHost::boundsLine(const Bounds &bounds)
{
    // QJsonObject keeps its keys sorted, which is the order the line is specified in.
    const QJsonObject line{{QStringLiteral("type"), QStringLiteral("bounds")},
                           {QStringLiteral("x"), bounds.x},
                           {QStringLiteral("y"), bounds.y},
                           {QStringLiteral("width"), bounds.width},
                           {QStringLiteral("height"), bounds.height}};
    return QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
}

QJsonObject NativePreviewHost::show(const QJsonObject &request, const QJsonObject &prepared, quintptr ownerWindow)
{
    const QString program = locate();
    if (program.isEmpty())
        fail(QStringLiteral("ORVANE_SIGN_NATIVE_PREVIEW_HOST_NOT_FOUND"),
             QStringLiteral("Orvane Sign Windows preview host was not found."));
    const QString path = prepared.value(QLatin1String("path")).toString();
    const QString filename = prepared.value(QLatin1String("filename")).toString();
    const Bounds bounds = normalisedBounds(request.value(QLatin1String("bounds")));
    const bool childMode = request.value(QLatin1String("coordinateSpace")).toString() == QLatin1String("client")
        && ownerWindow != 0;
    const QString identityText = identity(path, request);

    const QString handedRenderer = prepared.value(QLatin1String("renderer")).toString();
    const bool converted = handedRenderer.startsWith(QLatin1String("msoffice-com-pdf-qt"));
    QJsonObject reply{{QStringLiteral("path"), path},
                      {QStringLiteral("filename"), filename},
                      {QStringLiteral("converted"), converted}};

    if (m_process && m_process->state() != QProcess::NotRunning && m_identity == identityText
        && m_childMode == childMode && bounds.valid) {
        m_process->write(boundsLine(bounds));
        reply.insert(QStringLiteral("renderer"), QStringLiteral("windows-preview-handler-update"));
        return reply;
    }

    endRunningHost();
    auto *process = new QProcess(this);
    process->setProgram(program);
    process->setArguments(commandLine(path, filename, bounds, ownerWindow, childMode));
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->start();
    if (!process->waitForStarted(kStartTimeoutMs)) {
        const QString error = process->errorString();
        process->kill();
        process->waitForFinished(1000);
        delete process;
        fail(QStringLiteral("ORVANE_SIGN_NATIVE_PREVIEW_START_FAILED"), error);
    }
    m_process = process;
    m_identity = identityText;
    m_path = path;
    m_childMode = childMode;
    m_ready = false;
    m_standardError.clear();
    m_reader = PreviewReadinessReader();
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] { onStandardOutput(process); });
    connect(process, &QProcess::readyReadStandardError, this, [this, process] { onStandardError(process); });
    connect(process, &QProcess::errorOccurred, this, [this, process] { onProcessError(process); });
    connect(process, &QProcess::finished, this, [this, process] { onFinished(process); });

    reply.insert(QStringLiteral("renderer"), converted ? handedRenderer : QStringLiteral("windows-preview-handler-qt"));
    return reply;
}

bool NativePreviewHost::close()
{
    const bool running = m_process && m_process->state() != QProcess::NotRunning;
    endRunningHost();
    return running;
}

void NativePreviewHost::endRunningHost()
{
    QProcess *process = m_process;
    m_process = nullptr;
    m_identity.clear();
    m_ready = false;
    if (!process)
        return;
    // Nothing the replaced host says or does reaches the page any more.
    disconnect(process, nullptr, this, nullptr);
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    // Closing its input asks the host to leave; one that does not is killed.
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->closeWriteChannel();
    QTimer::singleShot(kEndGraceMs, process, [process] { process->kill(); });
}

void NativePreviewHost::sendError(const QString &message)
{
    emit pageEvent(kErrorEvent, QJsonObject{{QStringLiteral("message"), message}});
}

void NativePreviewHost::onStandardOutput(QProcess *process)
{
    if (process != m_process)
        return;
    for (const PreviewReadinessReader::Line &line : m_reader.feed(process->readAllStandardOutput())) {
        if (process != m_process)
            return;   // a page event handler replaced the host
        if (line.ready) {
            m_ready = true;
            emit pageEvent(kReadyEvent, QJsonObject{{QStringLiteral("path"), m_path}});
        } else {
            sendError(line.message);
        }
    }
}

void NativePreviewHost::onStandardError(QProcess *process)
{
    if (process != m_process)
        return;
    m_standardError += QString::fromLocal8Bit(process->readAllStandardError());
}

void NativePreviewHost::onProcessError(QProcess *process)
{
    if (process != m_process)
        return;
    sendError(process->errorString());
}

void NativePreviewHost::onFinished(QProcess *process)
{
    if (process != m_process)
        return;
    // Lines and error text still buffered belong to this run.
    onStandardOutput(process);
    onStandardError(process);
    if (process != m_process)
        return;
    if (!m_ready) {
        const QString text = m_standardError.trimmed();
        sendError(text.isEmpty() ? QStringLiteral("Native preview process exited before readiness.") : text);
    }
}
