// The "sign:" methods that show documents: preparation on the worker (download, Office
// export, preview URL) and the GUI parts after it (native preview window, default application).
#include "bridge/desktopbridge.h"

#include "bridge/bridgearguments.h"

#include "preview/nativepreviewhost.h"
#include "preview/previewpreparer.h"

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>
#include <QWidget>
#include <QWindow>

namespace {

// Takes the map by value, so the caller's map keeps the flag; only the returned copy loses the key
// (for example "preparedDefaultOpen").
QVariantMap withoutFlag(QVariantMap value, const char *flag)
{
    value.remove(QLatin1String(flag));
    return value;
}

}  // namespace

// Created on first use and parented to the bridge, so the pageEvent connection is made once; every
// page event of the host goes to the page through postDesktopEvent.
NativePreviewHost *DesktopBridge::nativePreviewHost()
{
    if (!m_nativePreview) {
        m_nativePreview = new NativePreviewHost(this);
        connect(m_nativePreview, &NativePreviewHost::pageEvent, this,
                [this](const QString &type, const QJsonObject &detail) { postDesktopEvent(type, detail); });
    }
    return m_nativePreview;
}

// Returns 0 outside a QApplication, when neither the active window nor any widget ancestor of
// `inside` gives a window, or when that window has no native window yet.
quintptr DesktopBridge::ownerWindowHandle(const QObject *inside)
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return 0;
    QWidget *owner = QApplication::activeWindow();
    // No active window (the application is in the background): the window this object lives
    // in, so that page coordinates are never taken for screen coordinates.
    for (const QObject *object = inside; !owner && object; object = object->parent()) {
        if (const auto *widget = qobject_cast<const QWidget *>(object))
            owner = widget->window();
    }
    if (!owner || !owner->windowHandle())
        return 0;
    return quintptr(owner->winId());
}

// Prepares in OpenExternally mode. Without a script executor, only the prepared result comes back
// and nothing is opened here; completeDefaultOpen does the opening from such a result.
QVariantMap DesktopBridge::openServerDocument(const QList<QVariant> &args)
{
    PreviewPreparer preparer(m_store, m_apiClient);
    const QVariantMap prepared =
        preparer.prepare(BridgeArguments::object(args, 0), PreviewPreparer::Mode::OpenExternally).toVariantMap();
    // With a page to answer on this thread, the file opens at once.
    if (m_scriptExecutor)
        return completeDefaultOpen(okResult(prepared));
    return okResult(prepared);
}

QVariantMap DesktopBridge::renderServerDocumentPreview(const QList<QVariant> &args)
{
    PreviewPreparer preparer(m_store, m_apiClient);
    return okResult(preparer.prepare(BridgeArguments::object(args, 0), PreviewPreparer::Mode::Render).toVariantMap());
}

QVariantMap DesktopBridge::warmServerDocumentPreview(const QList<QVariant> &args)
{
    PreviewPreparer preparer(m_store, m_apiClient);
    return okResult(preparer.prepare(BridgeArguments::object(args, 0), PreviewPreparer::Mode::Warm).toVariantMap());
}

// Whether a script executor is set is passed to prepare, and it also decides whether the window is
// shown now, owned by the window found from this bridge.
QVariantMap DesktopBridge::showNativePreview(const QList<QVariant> &args)
{
    PreviewPreparer preparer(m_store, m_apiClient);
    const bool eventChannel = bool(m_scriptExecutor);
    const QVariantMap prepared =
        preparer.prepare(BridgeArguments::object(args, 0), PreviewPreparer::Mode::NativePreview, eventChannel)
            .toVariantMap();
    if (eventChannel)
        return completeNativePreview(okResult(prepared), args, ownerWindowHandle(this));
    return okResult(prepared);
}

QVariantMap DesktopBridge::closeNativePreview(const QList<QVariant> &)
{
    // False when the host was never created; this never creates one.
    const bool closed = m_nativePreview && m_nativePreview->close();
    return okResult(QVariantMap{{QStringLiteral("closed"), closed}});
}

// `workerResult` is an ok envelope: its "value" holds what prepare returned. An exception thrown
// by show becomes an error envelope through errorFrom instead of leaving the method.
QVariantMap DesktopBridge::completeNativePreview(const QVariantMap &workerResult, const QList<QVariant> &args,
                                                 quintptr ownerWindow)
{
    const QVariantMap prepared = workerResult.value(QStringLiteral("value")).toMap();
    try {
        return okResult(nativePreviewHost()
                            ->show(BridgeArguments::object(args, 0), QJsonObject::fromVariantMap(prepared), ownerWindow)
                            .toVariantMap());
    } catch (const std::exception &error) {
        return errorFrom(error);
    }
}

// Opens the prepared local "path" with the default application and sends back the prepared value
// with "previewUrl" set to an empty string.
QVariantMap DesktopBridge::completeDefaultOpen(const QVariantMap &workerResult)
{
    QVariantMap value = withoutFlag(workerResult.value(QStringLiteral("value")).toMap(), "preparedDefaultOpen");
    QDesktopServices::openUrl(QUrl::fromLocalFile(value.value(QStringLiteral("path")).toString()));
    value.insert(QStringLiteral("previewUrl"), QString());
    return okResult(value);
}
