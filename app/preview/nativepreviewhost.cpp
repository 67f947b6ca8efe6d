/*
 * Runs at most one preview host process and keeps the page informed about it. show finds the
 * program, turns the request's rectangle into window bounds fitted to the owner window or screen,
 * and then does one of two things. If the same document is already showing in the same mode, it
 * sends the running host a bounds line on its input. Otherwise it ends that host and starts a new
 * one with a command line. The new process's output, errors and finish, and a single-shot
 * readiness timer, all lead to handlers that ignore any process other than m_process and emit
 * pageEvent. The shown file is held with PreviewSweeper from start until the host finishes, is
 * ended or is replaced.
 */
#include "preview/nativepreviewhost.h"

#include "failure.h"
#include "previewbounds.h"
#include "preview/previewsweeper.h"

#include "base/executablelocator.h"
#include "base/ownedprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QMutex>
#include <QProcess>
#include <QScreen>
#include <QTimer>
#include <QWindow>

namespace {

// Guards the test override, which setProgramForTesting writes and locate reads.
QMutex g_programLock;
// When non-empty, locate returns this path if it is a file and empty otherwise, without searching
// the candidates.
QString g_programForTesting;

// Event names emitted through pageEvent, for readiness and for any error.
const QLatin1String kReadyEvent("orvane-sign-native-preview-ready");
const QLatin1String kErrorEvent("orvane-sign-native-preview-error");
// How long a host whose input was closed gets to leave before it is killed.
constexpr int kEndGraceMs = 3000;

// Page coordinates arrive as CSS numbers (fractions included); anything absurd is held within
// PreviewBounds' limit before it becomes a window size.
int coordinate(const QJsonObject &bounds, const char *key)
{
    // A missing or non-numeric key reads as 0 here, which for width or height makes
    // normalisedBounds return no bounds.
    return PreviewBounds::coordinate(bounds.value(QLatin1String(key)).toDouble());
}

// Finds the application's own QWindow whose native id equals the handle; null for a 0 handle,
// without a GUI application, or when no window of ours has that id.
QWindow *applicationWindow(quintptr handle)
{
    if (handle == 0 || !qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return nullptr;
    for (QWindow *window : QGuiApplication::allWindows()) {
        // Windows without a platform window are skipped before winId, which would otherwise create
        // one for them.
        if (window->handle() && quintptr(window->winId()) == handle)
            return window;
    }
    return nullptr;
}

QJsonObject boundsObject(const NativePreviewHost::Bounds &bounds)
{
    return QJsonObject{{QStringLiteral("x"), bounds.x},
                       {QStringLiteral("y"), bounds.y},
                       {QStringLiteral("width"), bounds.width},
                       {QStringLiteral("height"), bounds.height}};
}

}  // namespace

NativePreviewHost::NativePreviewHost(QObject *parent) : QObject(parent)
{
    // The timer fires once per started host; a ready line or the end of the host stops it.
    m_readinessTimer.setSingleShot(true);
}

// Ends a running host and releases the held file, so neither outlives this object.
NativePreviewHost::~NativePreviewHost() { endRunningHost(); }

QStringList NativePreviewHost::candidates(const QString &applicationFolder)
{
    // Joining uses '/', so Windows backslashes are turned into '/' first.
    const QString folder = QDir::fromNativeSeparators(applicationFolder);
    const QString name = ExecutableLocator::executableName(QStringLiteral("orvane-sign-preview-host"));
    // The search order is the packaged subfolder, then the application's own folder, then the
    // build tree.
    return {folder + QLatin1String("/orvane-preview-host/") + name,
            folder + QLatin1Char('/') + name,
            // A developer's build tree: the app and the host beside each other.
            folder + QLatin1String("/../preview-host/") + name};
}

QString NativePreviewHost::locateIn(const QString &applicationFolder)
{
    for (const QString &candidate : candidates(applicationFolder)) {
        const QFileInfo file(candidate);
        // A directory with the program's name is not accepted.
        if (file.exists() && file.isFile())
            return QDir::cleanPath(file.absoluteFilePath());
    }
    return QString();
}

QString NativePreviewHost::locate()
{
    {
        // The lock is scoped to the override, so the file-system search runs without it.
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
    // Anything but an object, including a missing value, gives invalid default bounds.
    if (!value.isObject())
        return bounds;
    const QJsonObject object = value.toObject();
    bounds.x = coordinate(object, "x");
    bounds.y = coordinate(object, "y");
    bounds.width = coordinate(object, "width");
    bounds.height = coordinate(object, "height");
    // Example: width 100 and height 50 pass this check, then become 320 and 240 below; a width of
    // 0 gives no bounds.
    if (bounds.width <= 0 || bounds.height <= 0)
        return Bounds();
    bounds.width = qMax(bounds.width, kMinWidth);
    bounds.height = qMax(bounds.height, kMinHeight);
    bounds.valid = true;
    return bounds;
}

QRect NativePreviewHost::allowedArea(quintptr ownerWindow, bool childMode)
{
    // Without a GUI application there are no windows or screens to ask.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return QRect();
    QWindow *owner = applicationWindow(ownerWindow);
    // In child mode the rectangle is in the owner's client coordinates, so the area starts at 0,0
    // and has the owner's size.
    if (childMode && owner)
        return QRect(QPoint(0, 0), owner->size());
    // A handle that matches none of our windows falls back to the primary screen.
    QScreen *screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

QString NativePreviewHost::identity(const QString &path, const QJsonObject &request)
{
    // Missing request keys become empty strings; show compares the result with m_identity to
    // decide whether the running host already shows this document.
    const QJsonObject object{{QStringLiteral("path"), path},
                             {QStringLiteral("downloadUrl"), request.value(QLatin1String("downloadUrl")).toString()},
                             {QStringLiteral("localArtifactId"), request.value(QLatin1String("localArtifactId")).toString()},
                             {QStringLiteral("fileHash"), request.value(QLatin1String("fileHash")).toString()}};
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QStringList NativePreviewHost::commandLine(const QString &path, const QString &title, const Bounds &bounds,
                                           quintptr ownerWindow, bool childMode)
{
    // Without a title, the file name of the path is shown.
    QStringList arguments{QStringLiteral("--file"), path, QStringLiteral("--title"),
                          title.isEmpty() ? QFileInfo(path).fileName() : title};
    // Geometry and borderless are passed only with valid bounds; otherwise no position or size is
    // given to the host.
    if (bounds.valid) {
        arguments << QStringLiteral("--borderless") << QStringLiteral("--x") << QString::number(bounds.x)
                  << QStringLiteral("--y") << QString::number(bounds.y) << QStringLiteral("--width")
                  << QString::number(bounds.width) << QStringLiteral("--height") << QString::number(bounds.height);
    }
    // The owner handle is passed as a decimal number.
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
    // The trailing LF ends the line for the host reading its input.
    return QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
}

QJsonObject NativePreviewHost::show(const QJsonObject &request, const QJsonObject &prepared, quintptr ownerWindow)
{
    // The program is looked up on every call, so a test override applies at once.
    const QString program = locate();
    if (program.isEmpty())
        throw orvane::Failure("ORVANE_SIGN_NATIVE_PREVIEW_HOST_NOT_FOUND",
                              "Orvane Sign Windows preview host was not found.");
    const QString path = prepared.value(QLatin1String("path")).toString();
    const QString filename = prepared.value(QLatin1String("filename")).toString();
    const bool clientCoordinates =
        request.value(QLatin1String("coordinateSpace")).toString() == QLatin1String("client");
    // Child mode needs both client coordinates and an owner window handle.
    const bool childMode = clientCoordinates && ownerWindow != 0;
    Bounds bounds = normalisedBounds(request.value(QLatin1String("bounds")));
    // Client coordinates with no owner window have nothing to be placed in; a request without
    // bounds is still allowed.
    if (bounds.valid && clientCoordinates && !childMode)
        throw orvane::Failure("ORVANE_SIGN_NATIVE_PREVIEW_START_FAILED",
                              "The preview cannot be placed over the page: the application has no window.");
    if (bounds.valid) {
        const QRect fitted = PreviewBounds::fitted(QRect(bounds.x, bounds.y, bounds.width, bounds.height),
                                                   allowedArea(ownerWindow, childMode));
        bounds.x = fitted.x();
        bounds.y = fitted.y();
        bounds.width = fitted.width();
        bounds.height = fitted.height();
    }
    const QString identityText = identity(path, request);

    const QString handedRenderer = prepared.value(QLatin1String("renderer")).toString();
    // A converted preview keeps the preparation's renderer name in the reply.
    const bool converted = handedRenderer.startsWith(QLatin1String("msoffice-com-pdf-qt"));
    QJsonObject reply{{QStringLiteral("path"), path},
                      {QStringLiteral("filename"), filename},
                      {QStringLiteral("converted"), converted}};
    if (bounds.valid)
        reply.insert(QStringLiteral("bounds"), boundsObject(bounds));

    // A host is reused only if it is running, shows the same identity in the same mode, and the
    // request has bounds; it then gets just a bounds line and is not restarted.
    if (m_process && m_process->state() != QProcess::NotRunning && m_identity == identityText
        && m_childMode == childMode && bounds.valid) {
        m_process->write(boundsLine(bounds));
        reply.insert(QStringLiteral("renderer"), QStringLiteral("windows-preview-handler-update"));
        return reply;
    }

    // The old host ends before the new one starts, so at most one runs.
    endRunningHost();
    auto *process = new QProcess(this);
    process->setProgram(program);
    process->setArguments(commandLine(path, filename, bounds, ownerWindow, childMode));
    // Standard output carries readiness lines, and standard error is collected for reports.
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // Ends with the program, and on its list of children until it has ended.
    OwnedProcess::own(process);
    process->start();
    // On a failed start, the process is killed, waited for up to 1 s and deleted; members were
    // already cleared by endRunningHost.
    if (!process->waitForStarted(kStartTimeoutMs)) {
        const QString error = process->errorString();
        process->kill();
        process->waitForFinished(1000);
        delete process;
        throw orvane::Failure("ORVANE_SIGN_NATIVE_PREVIEW_START_FAILED", error.toStdString());
    }
    // Members are set only after a successful start.
    m_process = process;
    m_identity = identityText;
    m_path = path;
    m_childMode = childMode;
    m_ready = false;
    m_standardError.clear();
    // A fresh reader, so a partial line left by an earlier host cannot join this host's output.
    m_reader = PreviewReadinessReader();
    m_heldPath = path;
    // Released by releaseShownFile when the host finishes or is ended.
    PreviewSweeper::hold(path);
    // Each lambda captures its own process, so handlers can tell a replaced host from the current
    // one.
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] { onStandardOutput(process); });
    connect(process, &QProcess::readyReadStandardError, this, [this, process] { onStandardError(process); });
    connect(process, &QProcess::errorOccurred, this, [this, process] { onProcessError(process); });
    connect(process, &QProcess::finished, this, [this, process] { onFinished(process); });
    // Drops the previous timeout lambda, which captured the previous process.
    m_readinessTimer.disconnect(this);
    connect(&m_readinessTimer, &QTimer::timeout, this, [this, process] { onReadinessTimeout(process); });
    m_readinessTimer.start(m_readinessTimeoutMs);

    reply.insert(QStringLiteral("renderer"), converted ? handedRenderer : QStringLiteral("windows-preview-handler-qt"));
    return reply;
}

bool NativePreviewHost::close()
{
    // Read before endRunningHost clears m_process.
    const bool running = m_process && m_process->state() != QProcess::NotRunning;
    endRunningHost();
    return running;
}

void NativePreviewHost::releaseShownFile()
{
    // Clearing the path after release makes a second call do nothing.
    if (!m_heldPath.isEmpty())
        PreviewSweeper::release(m_heldPath);
    m_heldPath.clear();
}

void NativePreviewHost::endRunningHost()
{
    // Members are cleared first, so handlers that run later see a process other than m_process and
    // return.
    QProcess *process = m_process;
    m_process = nullptr;
    m_identity.clear();
    m_ready = false;
    m_readinessTimer.stop();
    releaseShownFile();
    if (!process)
        return;
    // Nothing the replaced host says or does reaches the page any more.
    disconnect(process, nullptr, this, nullptr);
    // An already finished process only needs deleting.
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    // Closing its input asks the host to leave; one that does not is killed.
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->closeWriteChannel();
    // The timer uses the process as its context, so it is dropped if the process is deleted after
    // finishing within the grace time.
    QTimer::singleShot(kEndGraceMs, process, [process] { process->kill(); });
}

void NativePreviewHost::sendError(const QString &message)
{
    emit pageEvent(kErrorEvent, QJsonObject{{QStringLiteral("message"), message}});
}

void NativePreviewHost::onStandardOutput(QProcess *process)
{
    // Output from a replaced host is ignored.
    if (process != m_process)
        return;
    // feed returns only complete lines; each one is either a ready line or an error line with a
    // message.
    for (const PreviewReadinessReader::Line &line : m_reader.feed(process->readAllStandardOutput())) {
        if (process != m_process)
            return;   // a page event handler replaced the host
        if (line.ready) {
            m_ready = true;
            m_readinessTimer.stop();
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
    // Only the last 16 KiB of characters are kept; for example, 20000 characters collected keep
    // the final 16384.
    m_standardError += QString::fromLocal8Bit(process->readAllStandardError());
    if (m_standardError.size() > kMaxStandardErrorChars)
        m_standardError = m_standardError.right(kMaxStandardErrorChars);
}

void NativePreviewHost::onProcessError(QProcess *process)
{
    // A crash is reported once, by the finish that follows it.
    if (process != m_process || process->error() == QProcess::Crashed)
        return;
    // Other process errors go to the page with Qt's error text.
    sendError(process->errorString());
}

void NativePreviewHost::onReadinessTimeout(QProcess *process)
{
    // A replaced host or one already ready is left alone.
    if (process != m_process || m_ready)
        return;
    // Ended first, so the host's own finish is not reported as well; for example, a 1500 ms limit
    // reads as 1.5 s.
    endRunningHost();
    sendError(QStringLiteral("The preview window did not get ready within %1 s; it was closed.")
                  .arg(QString::number(m_readinessTimeoutMs / 1000.0)));
}

void NativePreviewHost::onFinished(QProcess *process)
{
    if (process != m_process)
        return;
    // Lines and error text still buffered belong to this run.
    onStandardOutput(process);
    onStandardError(process);
    // Handlers of the events just emitted may have replaced the host.
    if (process != m_process)
        return;
    m_readinessTimer.stop();
    // m_process stays set to the ended process; show sees that it is not running and replaces it,
    // and close returns false.
    releaseShownFile();
    const QString text = m_standardError.trimmed();
    // A host that ends before it is ready is always reported, with its error text if it wrote any.
    // A ready host that exits normally with code 0 is not reported. For example, exit code 3 with
    // the error text "bad file" reads as "The preview window ended unexpectedly (exit code 3): bad
    // file".
    if (!m_ready) {
        sendError(text.isEmpty() ? QStringLiteral("Native preview process exited before readiness.") : text);
    } else if (process->exitStatus() == QProcess::CrashExit || process->exitCode() != 0) {
        // The page believes the window shows the document: tell it that it is gone.
        const QString detail = process->exitStatus() == QProcess::CrashExit
            ? QStringLiteral("it crashed")
            : QStringLiteral("exit code %1").arg(process->exitCode());
        sendError(QStringLiteral("The preview window ended unexpectedly (%1)%2")
                      .arg(detail, text.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + text));
    }
}
