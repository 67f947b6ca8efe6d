/*
 * Runs the QML prompt for one request. It sets the identity and style, puts the bridge with the
 * request text into the engine's context, and loads the component. It then wires the caller watch
 * and pulls the window forward before the event loop starts. The bridge writes the answer; this
 * code only picks the exit code.
 */
#include "qmlprompt.h"

#include "callerwatch.h"

#include "deployment.h"
#include "foreground.h"
#include "pinbridge.h"

#include <QApplication>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

namespace orvane::pinprompt {

QUrl promptComponentUrl()
{
    return QUrl(QStringLiteral("qrc:/qt/qml/Orvane/Sign/Prompt/PinPrompt.qml"));
}

void applyQmlApplicationIdentity()
{
    QCoreApplication::setOrganizationName(QString::fromLatin1(Deployment::kOrganisationName));
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(Deployment::kOrganisationDomain));
    QCoreApplication::setApplicationName(QStringLiteral("Orvane PIN Prompt"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kPromptVersion));
    // The style can be set once per process, before the first window that uses the controls.
    if (QQuickStyle::name() != QLatin1String("Fusion"))
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
}

QQuickWindow *loadPromptWindow(QQmlApplicationEngine &engine, PinBridge *bridge, const QUrl &component)
{
    bool creationFailed = false;
    // Set before loading, so the component can see the bridge while it is being created.
    engine.rootContext()->setContextProperty(QStringLiteral("promptBridge"), bridge);
    const QMetaObject::Connection failure = QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreationFailed, &engine, [&creationFailed](const QUrl &) {
            creationFailed = true;
            QCoreApplication::exit(1);
        });
    engine.load(component);
    // The handler holds a reference to the local flag, so it is disconnected before this function
    // returns.
    QObject::disconnect(failure);
    if (creationFailed || engine.rootObjects().isEmpty())
        return nullptr;
    // qobject_cast gives nullptr when the root object is not a QQuickWindow.
    return qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
}

void bringPromptForward(QQuickWindow *window)
{
    window->raise();
    window->requestActivate();
    // Each delayed pull checks the guard, so a timer that fires after the window is gone does
    // nothing.
    const QPointer<QQuickWindow> guarded(window);
    for (const int delay : kRaiseDelaysMs) {
        QTimer::singleShot(delay, window, [guarded] {
            if (guarded)
                forceToForeground(static_cast<QWindow *>(guarded.data()));
        });
    }
    QApplication::beep();
    window->alert(0);
}

int runQmlPrompt(const std::string &request, int eventFd, const QUrl &component, const CallerWatch *caller)
{
    applyQmlApplicationIdentity();
    PinBridge bridge(eventFd);
    bridge.setRequestJson(QString::fromUtf8(request.data(), qsizetype(request.size())));
    // Declared after the bridge so it is destroyed first, while the bridge its context points to
    // still exists.
    QQmlApplicationEngine engine;
    QQuickWindow *window = loadPromptWindow(engine, &bridge, component);
    if (window == nullptr)
        return 1;
    if (caller) {
        // exit(), not quit(): a quit is refused while the window is open.
        QObject::connect(caller, &CallerWatch::callerGone, &engine,
                         [] { QCoreApplication::exit(kCallerGoneExitCode); });
        // The caller may have gone before the connection existed; checking now covers that case,
        // and the window is never brought forward.
        if (caller->callerHasGone())
            return kCallerGoneExitCode;
    }
    bringPromptForward(window);
    return QCoreApplication::exec();
}

}  // namespace orvane::pinprompt
