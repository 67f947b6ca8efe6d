#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <exception>
#include <functional>
#include <memory>

class AppState;
class LocalStore;
class NativePreviewHost;
class RuntimeBridge;
class SignApiClient;
class SignUrlPolicy;
class UpdateManager;

// Executes the methods the web application calls through the injected bridge script, and
// pushes desktop events into the page through the script executor the host widget gives it.
//
// invoke() judges the calling page, applies the process-wide busy rule and routes the call;
// failures inside a method are thrown as orvane::Failure and become error envelopes there.
// Worker methods run on a per-call clone (invokeIsolated) with its own state, store and API
// client, so nothing is shared between threads but the files on disk.
//
// The implementation spans desktopbridge.cpp (construction, invoke, clones),
// desktopbridge_script.cpp (script, events, envelopes), desktopbridge_methods.cpp (the
// "sign:" methods), desktopbridge_artifacts.cpp (mirror and reveal) and
// desktopbridge_server.cpp (uploads, PDF tools, invitations), desktopbridge_usb.cpp (the
// USB/eID helpers) and desktopbridge_previews.cpp (document previews).
class DesktopBridge : public QObject
{
    Q_OBJECT
public:
    using ScriptExecutor = std::function<void(const QString &script)>;
    // Runs inside invoke() after the busy rule and before routing, on the calling thread.
    // Tests hold or fail a call with it; empty outside tests.
    using InvokeHook = std::function<void(const QString &method)>;

    // What a worker needs to build a clone, taken on the GUI thread.
    struct CloneSetup
    {
        bool hasAppState = false;
        bool hasPolicy = false;
        QString baseUrl;
    };

    DesktopBridge(AppState *appState, RuntimeBridge *runtimeBridge, const SignUrlPolicy *policy,
                  QObject *parent = nullptr);
    ~DesktopBridge() override;

    // The injected script: the template with the service origin and the bridge version filled in.
    QString bridgeScript() const;
    // Runs "window.postMessage(event, serviceOrigin)" in the page; dropped silently without an
    // executor, a policy or a service origin.
    void postDesktopEvent(const QString &type, const QJsonObject &detail) const;
    void setScriptExecutor(ScriptExecutor executor);
    // The updater behind the update methods; its status changes go to the page as
    // "orvane-sign-update-status". Null (the default, and in worker clones) makes every update
    // method fail with ORVANE_SIGN_UPDATE_MANAGER_UNAVAILABLE.
    void setUpdateManager(UpdateManager *manager);
    UpdateManager *updateManager() const;

    QVariantMap invoke(const QString &method, const QList<QVariant> &args, const QString &sourceUrl);
    // invoke() on a fresh clone built for this call on the calling thread.
    QVariantMap invokeIsolated(const QString &method, const QList<QVariant> &args, const QString &sourceUrl);
    CloneSetup cloneSetup() const;
    static QVariantMap invokeOnClone(const CloneSetup &setup, const QString &method, const QList<QVariant> &args,
                                     const QString &sourceUrl);

    // "sign:pickFiles" as the dispatcher runs it, so that the GUI thread never waits for the
    // catalogue (a running reconcile holds its writer turn for minutes): the chooser is shown
    // here on the GUI thread and the import runs on a worker (importPickedFiles). The pick
    // judges the page and takes the exclusive turn, which `turn` holds until its last copy goes.
    struct FilePick
    {
        QVariantMap refusal;          // the error envelope when the page or the turn was refused
        QStringList paths;            // the chosen files; none when the chooser was cancelled
        std::shared_ptr<void> turn;   // the exclusive turn
    };
    FilePick pickFilesForImport(const QString &sourceUrl);
    // The import of picked files on objects of the calling thread; the envelope "sign:pickFiles"
    // answers with.
    static QVariantMap importPickedFiles(const CloneSetup &setup, const QStringList &paths);
    QVariantMap invokeSign(const QString &method, const QList<QVariant> &args);
    // "usb:" methods: the native host client and the middleware tool (desktopbridge_usb.cpp).
    QVariantMap invokeUsb(const QString &method, const QList<QVariant> &args);

    static bool isExclusiveMethod(const QString &method);
    static bool isWorkerMethod(const QString &method);
    static const QStringList &exclusiveMethods();
    static const QStringList &workerMethods();
    // True while an exclusive call runs anywhere in the process.
    static bool isBusy();
    static void setInvokeHookForTesting(InvokeHook hook);

    // The error envelope of what a method threw: a Failure's code and its text ("CODE: message");
    // any other exception keeps its text, with the code the text carries before its first colon
    // (a text without a colon is both; ORVANE_SIGN_BRIDGE_ERROR when nothing precedes the colon).
    static QVariantMap errorFrom(const std::exception &error);
    static QVariantMap okResult(const QVariant &value);
    static QVariantMap errorResult(const QString &code, const QString &message);

    // The script template as stored in the resources, both placeholders still in place.
    static QString scriptTemplate();
    static QString fillScriptTemplate(const QString &templateText, const QString &originLiteral,
                                      const QString &version);
    static QString jsonStringLiteral(const QString &text);

    static constexpr const char *kBridgeVersion = "0.2.0-stage2a";

    AppState *appState() const { return m_appState; }
    RuntimeBridge *runtimeBridge() const { return m_runtimeBridge; }
    const SignUrlPolicy *urlPolicy() const { return m_policy; }
    LocalStore *localStore() const { return m_store; }

    // The runtime status object of the USB/eID side (helper, stored PINs, mirror counts), read
    // by the status object, the diagnostics and the heartbeat.
    QJsonObject runtimeInfo();

    // The GUI part of "sign:ensureLocalArtifactAndReveal": given the worker's successful
    // envelope, shows the prepared file in the file manager; its envelope replaces the worker's.
    QVariantMap completeArtifactReveal(const QVariantMap &workerResult);

    // The GUI parts of the previews: given the worker's successful envelope of
    // "sign:showNativePreview" (with `preparedNativePreview`) and the call's arguments, shows
    // the file in the native preview window over the window `ownerWindow` (0: none);
    // given that of "sign:openServerDocument" (with `preparedDefaultOpen`), opens the file with
    // the default application. Their envelopes replace the worker's.
    QVariantMap completeNativePreview(const QVariantMap &workerResult, const QList<QVariant> &args,
                                      quintptr ownerWindow);
    QVariantMap completeDefaultOpen(const QVariantMap &workerResult);
    // This bridge's native preview window, made at first use.
    NativePreviewHost *nativePreviewHost();
    // The native handle of the application's active window; when there is none, of the
    // window that `inside` (or one of its parents) lies in; 0 when neither exists.
    static quintptr ownerWindowHandle(const QObject *inside);

    // Posts the reconcile event, and the dropped-files event when the summary imported
    // something; `source` is "watch" or "reconcile".
    void postReconcileEvents(const QJsonObject &summary, const QString &source) const;

private:
    using Method = QVariantMap (DesktopBridge::*)(const QList<QVariant> &args);
    static const QHash<QString, Method> &signMethods();

    QString serviceOrigin() const;
    bool acceptsPage(const QString &sourceUrl) const;
    static QVariantMap forbiddenOrigin();
    static QVariantMap busyRefusal(const QString &method);
    static QStringList chooseFilesToImport();
    static QVariantMap unknownMethod(const QString &method);
    QVariantMap route(const QString &method, const QList<QVariant> &args);
    QJsonObject statusValue();

    // "sign:" methods (desktopbridge_methods.cpp)
    QVariantMap getStatus(const QList<QVariant> &args);
    QVariantMap updateCall(const std::function<void(UpdateManager *)> &call);
    QVariantMap getUpdateStatus(const QList<QVariant> &args);
    QVariantMap checkForUpdates(const QList<QVariant> &args);
    QVariantMap startUpdate(const QList<QVariant> &args);
    QVariantMap cancelUpdate(const QList<QVariant> &args);
    QVariantMap applyUpdate(const QList<QVariant> &args);
    QVariantMap getTheme(const QList<QVariant> &args);
    QVariantMap setTheme(const QList<QVariant> &args);
    QVariantMap getLocalDeleteSettings(const QList<QVariant> &args);
    QVariantMap setLocalDeleteSettings(const QList<QVariant> &args);
    QVariantMap setQesVisualPosition(const QList<QVariant> &args);
    QVariantMap getLocalRoot(const QList<QVariant> &args);
    QVariantMap setLocalRoot(const QList<QVariant> &args);
    QVariantMap pickFiles(const QList<QVariant> &args);
    QVariantMap reconcileLocalRoot(const QList<QVariant> &args);
    QVariantMap listDocuments(const QList<QVariant> &args);
    QVariantMap listJobs(const QList<QVariant> &args);
    QVariantMap deleteLocalDocument(const QList<QVariant> &args);
    QVariantMap hashFile(const QList<QVariant> &args);
    QVariantMap cancelArtifactReveal(const QList<QVariant> &args);
    QVariantMap getMirrorStatus(const QList<QVariant> &args);
    QVariantMap openLocalRoot(const QList<QVariant> &args);
    QVariantMap openLocalFolder(const QList<QVariant> &args);
    QVariantMap openLocalArtifactFolder(const QList<QVariant> &args);
    QVariantMap getLocalArtifactStatus(const QList<QVariant> &args);
    QVariantMap removeLocalArtifact(const QList<QVariant> &args);
    QVariantMap removeLocalDocumentArtifacts(const QList<QVariant> &args);
    QVariantMap extractAdocFiles(const QList<QVariant> &args);
    QVariantMap openLocalFile(const QList<QVariant> &args);
    QVariantMap revealLocalFile(const QList<QVariant> &args);
    QVariantMap activate(const QList<QVariant> &args);

    // artifacts (desktopbridge_artifacts.cpp)
    QVariantMap mirrorArtifact(const QList<QVariant> &args);
    QVariantMap retryMirrorQueue(const QList<QVariant> &args);
    QVariantMap ensureLocalArtifactAndReveal(const QList<QVariant> &args);

    // server documents (desktopbridge_server.cpp)
    QVariantMap queueUpload(const QList<QVariant> &args);
    QVariantMap uploadLocalDocument(const QList<QVariant> &args);
    QVariantMap runPdfTool(const QList<QVariant> &args);
    QVariantMap listExternalInvitations(const QList<QVariant> &args);
    QVariantMap createExternalInvitation(const QList<QVariant> &args);
    QVariantMap cancelExternalInvitation(const QList<QVariant> &args);
    QVariantMap remindExternalInvitation(const QList<QVariant> &args);

    // previews (desktopbridge_previews.cpp)
    QVariantMap openServerDocument(const QList<QVariant> &args);
    QVariantMap renderServerDocumentPreview(const QList<QVariant> &args);
    QVariantMap warmServerDocumentPreview(const QList<QVariant> &args);
    QVariantMap showNativePreview(const QList<QVariant> &args);
    QVariantMap closeNativePreview(const QList<QVariant> &args);

    AppState *m_appState = nullptr;
    RuntimeBridge *m_runtimeBridge = nullptr;
    const SignUrlPolicy *m_policy = nullptr;
    LocalStore *m_store = nullptr;
    SignApiClient *m_apiClient = nullptr;
    ScriptExecutor m_scriptExecutor;
    QPointer<UpdateManager> m_updateManager;
    NativePreviewHost *m_nativePreview = nullptr;
};
