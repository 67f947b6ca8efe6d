// The web workspace: opening it, the browser's signals, dropped files, the folder reconcile
// and the signing-token notice.
#include "shell/signappwindow.h"

#include "shell/localrootwatch.h"

#include "bridge/desktopbridge.h"
#include "bridge/webview2widget.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"
#include "store/localstore.h"
#include "usb/signingtokenscanner.h"

#include "failure.h"

#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLayout>
#include <QTimer>
#include <QtConcurrent>

namespace {

// Compared with the trimmed text of the loaded page, not with the HTTP status.
const QLatin1String kServerErrorText("Internal Server Error");

// Dropped files are imported on a worker thread with a state and store of its own. A failure
// comes back as its text ("CODE: message") and its code.
QJsonObject importOnWorker(const QStringList &paths)
{
    // The worker never touches the window's state or store. Each exception becomes an object, so
    // the watcher always gets a result.
    try {
        AppState state;
        LocalStore store(&state);
        return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("files"), store.importFiles(paths)}};
    } catch (const std::exception &error) {
        return QJsonObject{{QStringLiteral("ok"), false},
                           {QStringLiteral("error"), QString::fromUtf8(error.what())},
                           {QStringLiteral("code"), QString::fromStdString(orvane::Failure::codeOf(error))}};
    }
}

// The page's text arrives as the JSON of JSON.stringify(innerText).
QString decodePageText(const QString &scriptResultJson)
{
    // JSON parsing here only accepts an array or an object, so a bare JSON string is wrapped in
    // brackets. Text Hi arrives as the JSON of the string "Hi" (quotes included), and the second
    // pass yields Hi. Malformed input ends as an empty string.
    const QJsonDocument outer = QJsonDocument::fromJson(QByteArray("[") + scriptResultJson.toUtf8() + ']');
    const QString stringified = outer.array().at(0).toString();
    const QJsonDocument inner = QJsonDocument::fromJson(QByteArray("[") + stringified.toUtf8() + ']');
    return inner.array().at(0).toString();
}

}  // namespace

void SignAppWindow::showWorkspace()
{
    // An unactivated device sees the activation page, and the browser is not created.
    if (!m_appState->isActivated()) {
        showActivationPage();
        return;
    }
    m_loadingTitle->setText(tr("Jungiamasi prie Orvane Sign"));
    showPage(Page::Loading);
    ensureWorkspaceWidget();
    // The heartbeat reads the catalogue's counts on this thread: it goes out on the loop's next
    // turn, after a browser started just now has begun loading the page.
    QTimer::singleShot(0, this, &SignAppWindow::sendHeartbeat);
    // A browser that never started would leave a blank workspace: "Bandyti dar kartą" explains again.
    if (m_workspace->startFailure() == WebView2Widget::StartFailure::EngineRefused) {
        onBrowserEngineUnavailable();
        return;
    }
    if (m_workspace->startFailure() == WebView2Widget::StartFailure::NoStorage) {
        onNavigationCompleted(false);
        return;
    }
    // Navigation only begins here. Success or failure comes back later through
    // navigationCompleted, while the workspace page is already shown.
    m_workspace->navigateTo(m_policy->appStartUrl(m_appState->appUrl()));
    showPage(Page::Workspace);
    m_localRootWatch->start();
}

void SignAppWindow::ensureWorkspaceWidget()
{
    // The browser starts the first time the workspace opens and then lives for the whole run,
    // so a computer that is never activated never starts it.
    if (m_workspace)
        return;
    // The signals are connected once, because this code runs only for the first widget.
    m_workspace = new WebView2Widget(m_policy, m_appState, m_bridge, m_workspacePage);
    m_workspacePage->layout()->addWidget(m_workspace);
    connect(m_workspace, &WebView2Widget::localFilesDropped, this, &SignAppWindow::importDroppedFiles);
    connect(m_workspace, &WebView2Widget::blockedNavigation, this, &SignAppWindow::onBlockedNavigation);
    connect(m_workspace, &WebView2Widget::navigationCompleted, this, &SignAppWindow::onNavigationCompleted);
    connect(m_workspace, &WebView2Widget::engineUnavailable, this, &SignAppWindow::onBrowserEngineUnavailable);
    connect(m_workspace, &WebView2Widget::renderProcessEnded, this, &SignAppWindow::onRenderProcessEnded);
}

void SignAppWindow::onBrowserEngineUnavailable()
{
    showErrorPage(tr("Naršyklė negali pasileisti"),
                  tr("Orvane Sign paleista administratoriaus (root) teisėmis, o įterptinė naršyklė su įjungta "
                     "apsauga (sandbox) taip neveikia. Paleiskite programą kaip įprastas naudotojas. Jei "
                     "suprantate riziką, galite apsaugą išjungti aplinkos kintamuoju "
                     "QTWEBENGINE_DISABLE_SANDBOX=1."));
}

void SignAppWindow::onRenderProcessEnded()
{
    showErrorPage(tr("Puslapio procesas nutrūko"),
                  tr("Orvane Sign puslapį rodęs procesas netikėtai baigė darbą. Spauskite „Bandyti dar kartą“."));
}

void SignAppWindow::onNavigationCompleted(bool success)
{
    if (!success) {
        showErrorPage(tr("Nepavyko įkelti Orvane Sign"), tr("Patikrinkite interneto ryšį ir bandykite dar kartą."));
        return;
    }
    // The page text comes back asynchronously, and the window may be gone by then: the guarded
    // pointer then skips the check.
    QPointer<SignAppWindow> self(this);
    m_workspace->readPageText([self](const QString &text) {
        if (self)
            self->inspectLoadedPage(text);
    });
}

void SignAppWindow::inspectLoadedPage(const QString &pageTextJson)
{
    const QString text = decodePageText(pageTextJson).trimmed();
    // This matches a page that is exactly the server error text, or that starts with it and a line
    // break ("Internal Server Error\ntrace…"). "Internal Server Errors" does not match.
    if (text == kServerErrorText || text.startsWith(kServerErrorText + QLatin1Char('\n'))) {
        showErrorPage(tr("Orvane Sign serverio klaida"),
                      tr("Serveris grąžino klaidą. Bandykite dar kartą arba atidarykite diagnostiką."));
    }
}

void SignAppWindow::onBlockedNavigation(const QUrl &url)
{
    showErrorPage(tr("Užblokuota navigacija"),
                  tr("Orvane Sign sustabdė perėjimą į neleistiną adresą: %1").arg(url.toDisplayString()));
}

void SignAppWindow::importDroppedFiles(const QList<QString> &paths)
{
    // The page is told the drop is active and busy before the import starts, and told the opposite
    // when it ends, whether it succeeded or failed.
    auto dropState = [this](bool on) {
        m_bridge->postDesktopEvent(QStringLiteral("orvane-sign-drop-state"),
                                   QJsonObject{{QStringLiteral("active"), on}, {QStringLiteral("busy"), on}});
    };
    dropState(true);
    auto *watcher = new QFutureWatcher<QJsonObject>(this);
    connect(watcher, &QFutureWatcher<QJsonObject>::finished, this, [this, watcher, dropState] {
        watcher->deleteLater();
        const QJsonObject result = watcher->result();
        dropState(false);
        if (result.value(QLatin1String("ok")).toBool()) {
            m_bridge->postDesktopEvent(QStringLiteral("orvane-sign-files-dropped"),
                                       QJsonObject{{QStringLiteral("files"), result.value(QLatin1String("files"))}});
        } else {
            // A failure carries the exception text as the message and its code as the error.
            m_bridge->postDesktopEvent(QStringLiteral("orvane-sign-drop-error"),
                                       QJsonObject{{QStringLiteral("message"), result.value(QLatin1String("error"))},
                                                   {QStringLiteral("error"), result.value(QLatin1String("code"))}});
        }
    });
    // The paths are copied into the worker's call, so the caller's list can change or vanish
    // meanwhile.
    watcher->setFuture(QtConcurrent::run(importOnWorker, QStringList(paths)));
}

void SignAppWindow::onLocalRootReconciled(const QJsonObject &summary)
{
    // Each summary from the folder watch is forwarded with the source marked "watch".
    m_bridge->postReconcileEvents(summary, QStringLiteral("watch"));
}

void SignAppWindow::updateTokenNoticeTimer()
{
    // The scan timer runs only while the device is unactivated. An active timer is left alone so
    // that its period is not restarted.
    if (m_appState->isActivated())
        m_tokenNoticeTimer.stop();
    else if (!m_tokenNoticeTimer.isActive())
        m_tokenNoticeTimer.start();
}

void SignAppWindow::checkSigningToken()
{
    // Once activated, the flag is cleared, so the notice can be given again if the state later
    // returns to unactivated.
    if (m_appState->isActivated()) {
        m_tokenNoticeGiven = false;
        return;
    }
    // No scan starts during an activation, or while the previous scan is still running.
    if (m_activationRunning || m_tokenScanner->isRunning())
        return;
    m_tokenScanner->start();
}

void SignAppWindow::onTokenScanFinished(bool signingTokenPresent)
{
    // A scan without the token clears the flag, so each new insertion produces at most one notice.
    if (!signingTokenPresent) {
        // The next insertion is announced again.
        m_tokenNoticeGiven = false;
        return;
    }
    if (m_appState->isActivated() || m_activationRunning || m_tokenNoticeGiven)
        return;
    m_tokenNoticeGiven = true;
    const QString text = tr("Aptiktas Bit4ID parašo raktas. Aktyvuokite Orvane Sign šiame kompiuteryje – Bit4ID "
                            "raktui reikia aktyvavimo, kad būtų sukurtas parašo sertifikatas.");
    // The window is raised and the activation page shown with the status text, which also becomes
    // the code field's accessible description, before the tray notification is requested.
    showFromTray();
    showActivationStatus(text);
    showActivationPage();
    emit requestTrayNotification(tr("Orvane Sign aktyvavimas"), text);
}
