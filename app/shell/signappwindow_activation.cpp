// Activation and heartbeat: the two exchanges the window runs with its own network manager.
#include "shell/signappwindow.h"

#include "shell/activationrequests.h"

#include "bridge/desktopbridge.h"
#include "state/appstate.h"
#include "deployment.h"
#include "state/signurlpolicy.h"

#include <QApplication>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QtConcurrent>

#include <memory>

// The address is the policy's base URL, then the API marker, then the path, joined with no
// separator checks, so each path given here starts with a slash.
QString SignAppWindow::serviceUrl(const QString &path) const
{
    return m_policy->baseUrl() + QLatin1String(SignUrlPolicy::kApiMarker) + path;
}

QJsonObject SignAppWindow::runtimeInfo() const { return m_bridge->runtimeInfo(); }

QJsonObject SignAppWindow::buildActivationRequest(const QString &code, const QString &folderText) const
{
    // A folder field that is empty or only spaces falls back to the stored local root; any other
    // text is used trimmed, so "  /home/a/Docs " is sent as "/home/a/Docs".
    const QString folder = folderText.trimmed().isEmpty() ? m_appState->localRoot() : folderText.trimmed();
    return ActivationRequests::activationBody(code, folder, runtimeInfo());
}

void SignAppWindow::startActivation()
{
    // The button and the Return key of both fields all land here, so a second press while a
    // request runs is ignored.
    if (m_activationRunning)
        return;
    const QString code = m_codeField->text().trimmed();
    // An empty code sends nothing, leaves the running flag unset and emits no activationFinished.
    if (code.isEmpty()) {
        showActivationStatus(tr("Įveskite aktyvacijos kodą."));
        focusCodeFieldForRetry();
        return;
    }
    setActivationRunning(true);
    // The raw folder text is kept for finishActivation, which hands it to the state together with
    // the answer.
    const QString folderText = m_folderField->text();
    // Activation is sent unauthenticated: the device secret only exists once this answer arrives.
    postWindowJson(QUrl(serviceUrl(QStringLiteral("/installs/activate"))), buildActivationRequest(code, folderText),
                   false, m_requestTimeoutMs,
                   [this, folderText](const QJsonObject &response, const QString &error) {
                       finishActivation(response, error, folderText);
                   });
}

void SignAppWindow::setActivationRunning(bool running)
{
    m_activationRunning = running;
    m_activateButton->setEnabled(!running);
    if (running) {
        showActivationStatus(QString());
        describeActivationState(tr("Aktyvuojama Orvane Sign..."));
        // Qt's override cursor is a stack: each true here must be matched by exactly one false,
        // which finishActivation keeps by going false, true, false.
        QApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
        QApplication::restoreOverrideCursor();
    }
}

void SignAppWindow::finishActivation(const QJsonObject &response, const QString &error, const QString &folderText)
{
    setActivationRunning(false);
    QString failure;
    // An empty object means transport, timeout or parse failure, and the error text is shown, or a
    // generic message if there is none. A non-empty object that is not an accepted activation
    // shows the server's refusal message.
    if (response.isEmpty())
        failure = error.isEmpty() ? tr("Aktyvacija nepavyko.") : error;
    else if (!ActivationRequests::isAcceptedActivation(response))
        failure = ActivationRequests::refusalMessage(response);
    if (!failure.isEmpty()) {
        showActivationStatus(failure);
        focusCodeFieldForRetry();
        emit activationFinished(false);
        return;
    }
    // The key keeper (the Secret Service, or a key file) may take seconds to answer, or hang:
    // the secret is protected on a worker while this thread goes on, and the activation counts
    // as running until it is stored.
    setActivationRunning(true);
    // The watcher belongs to the window and deletes itself once it has delivered the result.
    auto *protecting = new QFutureWatcher<QString>(this);
    connect(protecting, &QFutureWatcher<QString>::finished, this, [this, protecting, response, folderText] {
        protecting->deleteLater();
        setActivationRunning(false);
        describeActivationState(QString());
        m_appState->applyActivation(response, folderText, protecting->result());
        showWorkspace();
        emit activationFinished(true);
    });
    // The raw secret is read here and copied into the worker's lambda, so the worker never touches
    // the answer object or the window.
    const QString secret = response.value(QLatin1String("device_secret")).toString();
    protecting->setFuture(QtConcurrent::run([secret] { return AppState::protectSecret(secret); }));
}

QNetworkReply *SignAppWindow::sendWindowJson(const QUrl &url, const QJsonObject &body, bool authenticate,
                                             QString *error)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("OrvaneSignNext/%1").arg(QLatin1String(Deployment::kApplicationVersion)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // The code and the device secret never follow a redirect to another origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    // Credentials go only to a URL the policy accepts. When the device is not activated, an
    // authenticated call is still sent, just without credentials.
    if (authenticate && m_appState->isActivated()) {
        if (!m_policy->isCredentialedServiceUrl(url)) {
            *error = QStringLiteral("ORVANE_SIGN_AUTH_URL_NOT_ALLOWED");
            return nullptr;
        }
        request.setRawHeader("Authorization", "Bearer " + m_appState->deviceSecret().toUtf8());
        request.setRawHeader("X-Orvane-Sign-Device-Id", m_appState->deviceId().toUtf8());
    }
    return m_network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

void SignAppWindow::postWindowJson(const QUrl &url, const QJsonObject &body, bool authenticate, int timeoutMs,
                                   JsonCallback done)
{
    QString error;
    QNetworkReply *reply = sendWindowJson(url, body, authenticate, &error);
    // A refused URL is reported synchronously, before this method returns, rather than on a later
    // turn of the loop.
    if (!reply) {
        done(QJsonObject(), error);
        return;
    }
    // The reply's own signals carry the answer: the GUI thread never waits in a nested loop.
    auto timedOut = std::make_shared<bool>(false);
    // The timer is a child of the reply, so it dies with the reply and cannot fire after the
    // answer has been handled.
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, reply, [reply, timedOut] {
        *timedOut = true;
        reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, timedOut, done] {
        reply->deleteLater();
        if (*timedOut) {
            done(QJsonObject(), tr("Užklausa neatsakė laiku."));
            return;
        }
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &parseError);
        // A body that is not a JSON object, such as an HTML error page, reports the network error
        // if there is one, else the parse error. A JSON object is passed on even when the HTTP
        // status is an error, so a server refusal still reaches the caller.
        if (!document.isObject()) {
            done(QJsonObject(),
                 reply->error() != QNetworkReply::NoError ? reply->errorString() : parseError.errorString());
            return;
        }
        done(document.object(), QString());
    });
    // The timer starts only after both connections exist.
    timer->start(timeoutMs);
}

void SignAppWindow::sendHeartbeat()
{
    if (!m_appState->isActivated())
        return;
    const QJsonObject body = ActivationRequests::heartbeatBody(m_appState->localRoot(), runtimeInfo());
    QString error;
    QNetworkReply *reply = sendWindowJson(QUrl(serviceUrl(QStringLiteral("/heartbeat"))), body, true, &error);
    // A URL the policy refuses drops the heartbeat silently.
    if (!reply)
        return;
    // Fire and forget: the answer is not read, and a heartbeat that hangs is dropped.
    QTimer::singleShot(m_requestTimeoutMs, reply, &QNetworkReply::abort);
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}
