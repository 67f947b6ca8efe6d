/*
 * Dispatches the page's bridge calls. invoke checks the caller's page address against the policy,
 * takes a process-wide busy flag for exclusive methods, runs a test hook, routes by prefix, and
 * turns any exception into an error result. invokeOnClone runs a call on a throwaway bridge built
 * from a CloneSetup, with fresh state, policy and runtime. File import comes in two steps:
 * pickFilesForImport holds the busy claim across the dialog and hands it out, and
 * importPickedFiles imports with a fresh store.
 */
#include "bridge/desktopbridge.h"

#include "api/signapiclient.h"
#include "state/appstate.h"
#include "state/signurlpolicy.h"
#include "store/localstore.h"
#include "usb/runtimebridge.h"

#include "failure.h"

#include <QMutex>
#include <QUrl>

#include <atomic>
#include <exception>
#include <memory>

namespace {

// One exclusive call at a time in the whole process, across the GUI thread and all workers.
std::atomic<bool> g_busy{false};

// Guards g_invokeHook, which tests may set on one thread while calls read it on others.
QMutex g_hookLock;
DesktopBridge::InvokeHook g_invokeHook;

const QString kBusyMessage = QStringLiteral("Orvane Sign is still processing the previous desktop request.");

// Takes the busy flag for one call and gives it back however the call ends.
class BusyClaim
{
public:
    BusyClaim() = default;
    BusyClaim(const BusyClaim &) = delete;
    BusyClaim &operator=(const BusyClaim &) = delete;
    ~BusyClaim()
    {
        if (m_held)
            g_busy.store(false);
    }
    // Takes the flag only when it was false; a claim that lost leaves m_held false, so its
    // destructor does not clear another call's flag.
    bool take()
    {
        bool expected = false;
        m_held = g_busy.compare_exchange_strong(expected, true);
        return m_held;
    }

private:
    bool m_held = false;
};

// These get the USB busy code in busyRefusal; all are also exclusive, while usb:diagnose is in
// neither list.
bool isUsbExclusive(const QString &method)
{
    return method == QLatin1String("usb:getSigningCertificate") || method == QLatin1String("usb:sign") ||
           method == QLatin1String("usb:signBatch") || method == QLatin1String("usb:authenticate");
}

void runInvokeHook(const QString &method)
{
    // The hook is copied under the lock and run outside it, so a slow hook, or one that sets a new
    // hook, does not hold the lock.
    DesktopBridge::InvokeHook hook;
    {
        QMutexLocker lock(&g_hookLock);
        hook = g_invokeHook;
    }
    if (hook)
        hook(method);
}

} // namespace

DesktopBridge::DesktopBridge(AppState *appState, RuntimeBridge *runtimeBridge, const SignUrlPolicy *policy,
                             QObject *parent)
    : QObject(parent), m_appState(appState), m_runtimeBridge(runtimeBridge), m_policy(policy)
{
    m_store = new LocalStore(m_appState, this);
    m_apiClient = new SignApiClient(m_appState, m_policy, this);
    // Folder-watch reconciles of this store reach the page; a clone has no executor, so its
    // events are dropped and the dispatcher posts them instead.
    connect(m_store, &LocalStore::localRootReconciled, this,
            [this](const QJsonObject &summary) { postReconcileEvents(summary, QStringLiteral("watch")); });
}

DesktopBridge::~DesktopBridge() = default;

const QStringList &DesktopBridge::exclusiveMethods()
{
    // Each of these takes the g_busy flag in invoke, so at most one of them runs at a time.
    static const QStringList methods{
        QStringLiteral("sign:pickFiles"),
        QStringLiteral("sign:reconcileLocalRoot"),
        QStringLiteral("sign:deleteLocalDocument"),
        QStringLiteral("sign:uploadLocalDocument"),
        QStringLiteral("sign:runPdfTool"),
        QStringLiteral("sign:createExternalInvitation"),
        QStringLiteral("sign:cancelExternalInvitation"),
        QStringLiteral("sign:remindExternalInvitation"),
        QStringLiteral("sign:queueUpload"),
        QStringLiteral("sign:ensureLocalArtifactAndReveal"),
        QStringLiteral("sign:retryMirrorQueue"),
        QStringLiteral("sign:removeLocalArtifact"),
        QStringLiteral("sign:removeLocalDocumentArtifacts"),
        QStringLiteral("sign:extractAdocFiles"),
        QStringLiteral("usb:getSigningCertificate"),
        QStringLiteral("usb:sign"),
        QStringLiteral("usb:signBatch"),
        QStringLiteral("usb:authenticate"),
    };
    return methods;
}

const QStringList &DesktopBridge::workerMethods()
{
    // Kept apart from exclusiveMethods: sign:pickFiles is exclusive but not listed here, and
    // several listed here, such as sign:hashFile and usb:diagnose, are not exclusive.
    static const QStringList methods{
        QStringLiteral("usb:diagnose"),
        QStringLiteral("usb:getSigningCertificate"),
        QStringLiteral("usb:sign"),
        QStringLiteral("usb:signBatch"),
        QStringLiteral("usb:authenticate"),
        QStringLiteral("sign:reconcileLocalRoot"),
        QStringLiteral("sign:uploadLocalDocument"),
        QStringLiteral("sign:runPdfTool"),
        QStringLiteral("sign:createExternalInvitation"),
        QStringLiteral("sign:cancelExternalInvitation"),
        QStringLiteral("sign:remindExternalInvitation"),
        QStringLiteral("sign:listExternalInvitations"),
        QStringLiteral("sign:queueUpload"),
        QStringLiteral("sign:mirrorArtifact"),
        QStringLiteral("sign:ensureLocalArtifactAndReveal"),
        QStringLiteral("sign:retryMirrorQueue"),
        QStringLiteral("sign:getLocalArtifactStatus"),
        QStringLiteral("sign:openServerDocument"),
        QStringLiteral("sign:renderServerDocumentPreview"),
        QStringLiteral("sign:warmServerDocumentPreview"),
        QStringLiteral("sign:showNativePreview"),
        QStringLiteral("sign:deleteLocalDocument"),
        QStringLiteral("sign:extractAdocFiles"),
        QStringLiteral("sign:hashFile"),
    };
    return methods;
}

bool DesktopBridge::isExclusiveMethod(const QString &method)
{
    return exclusiveMethods().contains(method);
}

bool DesktopBridge::isWorkerMethod(const QString &method)
{
    return workerMethods().contains(method);
}

bool DesktopBridge::isBusy()
{
    return g_busy.load();
}

void DesktopBridge::setInvokeHookForTesting(InvokeHook hook)
{
    QMutexLocker lock(&g_hookLock);
    g_invokeHook = std::move(hook);
}

QVariantMap DesktopBridge::errorFrom(const std::exception &error)
{
    // An exception for which orvane::Failure::codeOf gives no code is reported as
    // ORVANE_SIGN_BRIDGE_ERROR, with its what() text as the message.
    const QString code = QString::fromStdString(orvane::Failure::codeOf(error));
    return errorResult(code.isEmpty() ? QStringLiteral("ORVANE_SIGN_BRIDGE_ERROR") : code,
                       QString::fromUtf8(error.what()));
}

QVariantMap DesktopBridge::unknownMethod(const QString &method)
{
    // The name goes back to the page, so a long one is cut rather than echoed whole.
    constexpr int kEchoedNameLimit = 128;
    // Example: a 200-character name comes back as its first 128 characters followed by an
    // ellipsis.
    return errorResult(QStringLiteral("ORVANE_SIGN_BRIDGE_METHOD_UNKNOWN"),
                       method.size() > kEchoedNameLimit ? method.left(kEchoedNameLimit) + QStringLiteral("…") : method);
}

bool DesktopBridge::acceptsPage(const QString &sourceUrl) const
{
    // Judged by the page address the browser reports, never by what the message claims.
    return m_policy && m_policy->isSameOriginAppUrl(sourceUrl);
}

QVariantMap DesktopBridge::forbiddenOrigin()
{
    return errorResult(QStringLiteral("ERR_ORVANE_ORIGIN_FORBIDDEN"), QStringLiteral("Orvane Sign bridge rejected this origin."));
}

QVariantMap DesktopBridge::busyRefusal(const QString &method)
{
    return errorResult(isUsbExclusive(method) ? QStringLiteral("ORVANE_USB_BRIDGE_BUSY")
                                              : QStringLiteral("ORVANE_SIGN_BRIDGE_BUSY"),
                       kBusyMessage);
}

QVariantMap DesktopBridge::invoke(const QString &method, const QList<QVariant> &args, const QString &sourceUrl)
{
    // The origin is checked before any claim, so a refused page never holds the flag.
    if (!acceptsPage(sourceUrl))
        return forbiddenOrigin();
    // The claim lives until invoke returns, so the flag is given back whether route returns,
    // throws a std::exception or throws anything else.
    BusyClaim claim;
    // Non-exclusive methods never call take, so they run even while the flag is held and never
    // clear it.
    if (isExclusiveMethod(method) && !claim.take())
        return busyRefusal(method);
    try {
        runInvokeHook(method);
        return route(method, args);
    } catch (const std::exception &error) {
        return errorFrom(error);
    } catch (...) {
        // Every call gets its reply, whatever a method let escape.
        return errorResult(QStringLiteral("ORVANE_SIGN_BRIDGE_ERROR"), QStringLiteral("Unknown failure."));
    }
}

QVariantMap DesktopBridge::route(const QString &method, const QList<QVariant> &args)
{
    // Routing is by prefix only; anything else, an empty method included, is reported as unknown.
    if (method.startsWith(QLatin1String("sign:")))
        return invokeSign(method, args);
    if (method.startsWith(QLatin1String("usb:")))
        return invokeUsb(method, args);
    return unknownMethod(method);
}

QVariantMap DesktopBridge::invokeSign(const QString &method, const QList<QVariant> &args)
{
    if (!m_appState)
        return errorResult(QStringLiteral("ORVANE_SIGN_STATE_UNAVAILABLE"),
                           QStringLiteral("Orvane Sign state is unavailable."));
    const Method handler = signMethods().value(method);
    // A method missing from signMethods gives a null handler, which is reported as unknown rather
    // than called.
    if (!handler)
        return unknownMethod(method);
    return (this->*handler)(args);
}

DesktopBridge::CloneSetup DesktopBridge::cloneSetup() const
{
    CloneSetup setup;
    // Only what can be rebuilt on another thread is carried: whether state and a policy exist, and
    // the policy's base url.
    setup.hasAppState = m_appState != nullptr;
    setup.hasPolicy = m_policy != nullptr;
    if (m_policy)
        setup.baseUrl = m_policy->baseUrl();
    return setup;
}

QVariantMap DesktopBridge::invokeIsolated(const QString &method, const QList<QVariant> &args, const QString &sourceUrl)
{
    return invokeOnClone(cloneSetup(), method, args, sourceUrl);
}

DesktopBridge::FilePick DesktopBridge::pickFilesForImport(const QString &sourceUrl)
{
    FilePick pick;
    if (!acceptsPage(sourceUrl)) {
        pick.refusal = forbiddenOrigin();
        return pick;
    }
    if (!m_appState) {
        pick.refusal = errorResult(QStringLiteral("ORVANE_SIGN_STATE_UNAVAILABLE"),
                                   QStringLiteral("Orvane Sign state is unavailable."));
        return pick;
    }
    // Shared so the claim can outlive this call: it stays held through the file dialog and goes
    // out in pick.turn, and the flag clears when the last holder lets go.
    auto claim = std::make_shared<BusyClaim>();
    if (!claim->take()) {
        pick.refusal = busyRefusal(QStringLiteral("sign:pickFiles"));
        return pick;
    }
    // The dialog opens only after the claim is taken, so no other exclusive call starts while the
    // user picks.
    pick.paths = chooseFilesToImport();
    pick.turn = claim;
    return pick;
}

QVariantMap DesktopBridge::importPickedFiles(const CloneSetup &setup, const QStringList &paths)
{
    if (!setup.hasAppState)
        return errorResult(QStringLiteral("ORVANE_SIGN_STATE_UNAVAILABLE"), QStringLiteral("Orvane Sign state is unavailable."));
    try {
        // Built here and destroyed on return; nothing of this bridge is touched, and setup only
        // tells whether there was state at all.
        AppState state;
        LocalStore store(&state);
        return okResult(store.importFiles(paths).toVariantList());
    } catch (const std::exception &error) {
        return errorFrom(error);
    }
}

QVariantMap DesktopBridge::invokeOnClone(const CloneSetup &setup, const QString &method, const QList<QVariant> &args,
                                         const QString &sourceUrl)
{
    // Everything here belongs to the calling thread and dies with the call; the state is read
    // from disk afresh, the store opens its own connection.
    std::unique_ptr<AppState> state(setup.hasAppState ? new AppState : nullptr);
    // The policy is rebuilt from the base url through resolveBaseUrl rather than shared with the
    // original bridge.
    std::unique_ptr<SignUrlPolicy> policy(
        setup.hasPolicy ? new SignUrlPolicy(SignUrlPolicy::resolveBaseUrl(setup.baseUrl)) : nullptr);
    RuntimeBridge runtime;
    // The clone runs the full invoke, so the origin check and the busy flag apply just as for a
    // direct call.
    DesktopBridge clone(state.get(), &runtime, policy.get());
    return clone.invoke(method, args, sourceUrl);
}
