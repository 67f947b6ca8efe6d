// The "sign:" methods served by the bridge itself: status, settings, the local folder, file
// handles and the store's catalogue operations. Each converts its arguments, calls the state
// or the store, and wraps what comes back; failures travel as thrown "CODE: message" texts.
#include "bridge/desktopbridge.h"

#include "documents/artifactrevealregistry.h"
#include "bridge/bridgearguments.h"
#include "base/desktopactions.h"
#include "base/executablelocator.h"

#include "state/appstate.h"
#include "deployment.h"
#include "store/localpathrules.h"
#include "store/localstore.h"
#include "usb/runtimebridge.h"
#include "usb/runtimestatus.h"
#include "update/updatemanager.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QStandardPaths>
#include <QUrl>


namespace {

// A store's result travels to the reply as the JSON it already is: converting it to variant
// maps and back again cost more than the store's own work on a listing of thousands of rows.
QVariant toVariant(const QJsonObject &object)
{
    // Both overloads wrap the JSON value in a QVariant as it is, with no conversion to variant
    // maps or lists.
    return QVariant(object);
}
QVariant toVariant(const QJsonArray &array)
{
    return QVariant(array);
}

// This is a lexical comparison only: "/r/a/" equals "/r/a", but links are not resolved and letter
// case is compared as written.
bool sameFolder(const QString &a, const QString &b)
{
    return QDir::cleanPath(a) == QDir::cleanPath(b);
}

} // namespace

// The table is built once, on first use, as a function-local static. Names are matched exactly, so
// a "sign:" name that is absent here has no bridge method behind it.
const QHash<QString, DesktopBridge::Method> &DesktopBridge::signMethods()
{
    static const QHash<QString, Method> methods{
        {QStringLiteral("sign:getStatus"), &DesktopBridge::getStatus},
        {QStringLiteral("sign:getUpdateStatus"), &DesktopBridge::getUpdateStatus},
        {QStringLiteral("sign:checkForUpdates"), &DesktopBridge::checkForUpdates},
        {QStringLiteral("sign:startUpdate"), &DesktopBridge::startUpdate},
        {QStringLiteral("sign:cancelUpdate"), &DesktopBridge::cancelUpdate},
        {QStringLiteral("sign:applyUpdate"), &DesktopBridge::applyUpdate},
        {QStringLiteral("sign:getTheme"), &DesktopBridge::getTheme},
        {QStringLiteral("sign:setTheme"), &DesktopBridge::setTheme},
        {QStringLiteral("sign:getLocalDeleteSettings"), &DesktopBridge::getLocalDeleteSettings},
        {QStringLiteral("sign:setLocalDeleteSettings"), &DesktopBridge::setLocalDeleteSettings},
        {QStringLiteral("sign:setQesVisualPosition"), &DesktopBridge::setQesVisualPosition},
        {QStringLiteral("sign:getLocalRoot"), &DesktopBridge::getLocalRoot},
        {QStringLiteral("sign:setLocalRoot"), &DesktopBridge::setLocalRoot},
        {QStringLiteral("sign:pickFiles"), &DesktopBridge::pickFiles},
        {QStringLiteral("sign:reconcileLocalRoot"), &DesktopBridge::reconcileLocalRoot},
        {QStringLiteral("sign:listDocuments"), &DesktopBridge::listDocuments},
        {QStringLiteral("sign:listJobs"), &DesktopBridge::listJobs},
        {QStringLiteral("sign:deleteLocalDocument"), &DesktopBridge::deleteLocalDocument},
        {QStringLiteral("sign:hashFile"), &DesktopBridge::hashFile},
        {QStringLiteral("sign:cancelArtifactReveal"), &DesktopBridge::cancelArtifactReveal},
        {QStringLiteral("sign:getMirrorStatus"), &DesktopBridge::getMirrorStatus},
        {QStringLiteral("sign:openLocalRoot"), &DesktopBridge::openLocalRoot},
        {QStringLiteral("sign:openLocalFolder"), &DesktopBridge::openLocalFolder},
        {QStringLiteral("sign:openLocalArtifactFolder"), &DesktopBridge::openLocalArtifactFolder},
        {QStringLiteral("sign:getLocalArtifactStatus"), &DesktopBridge::getLocalArtifactStatus},
        {QStringLiteral("sign:removeLocalArtifact"), &DesktopBridge::removeLocalArtifact},
        {QStringLiteral("sign:removeLocalDocumentArtifacts"), &DesktopBridge::removeLocalDocumentArtifacts},
        {QStringLiteral("sign:extractAdocFiles"), &DesktopBridge::extractAdocFiles},
        {QStringLiteral("sign:openLocalFile"), &DesktopBridge::openLocalFile},
        {QStringLiteral("sign:revealLocalFile"), &DesktopBridge::revealLocalFile},
        {QStringLiteral("sign:activate"), &DesktopBridge::activate},
        {QStringLiteral("sign:mirrorArtifact"), &DesktopBridge::mirrorArtifact},
        {QStringLiteral("sign:retryMirrorQueue"), &DesktopBridge::retryMirrorQueue},
        {QStringLiteral("sign:ensureLocalArtifactAndReveal"), &DesktopBridge::ensureLocalArtifactAndReveal},
        {QStringLiteral("sign:queueUpload"), &DesktopBridge::queueUpload},
        {QStringLiteral("sign:uploadLocalDocument"), &DesktopBridge::uploadLocalDocument},
        {QStringLiteral("sign:runPdfTool"), &DesktopBridge::runPdfTool},
        {QStringLiteral("sign:listExternalInvitations"), &DesktopBridge::listExternalInvitations},
        {QStringLiteral("sign:createExternalInvitation"), &DesktopBridge::createExternalInvitation},
        {QStringLiteral("sign:cancelExternalInvitation"), &DesktopBridge::cancelExternalInvitation},
        {QStringLiteral("sign:remindExternalInvitation"), &DesktopBridge::remindExternalInvitation},
        {QStringLiteral("sign:openServerDocument"), &DesktopBridge::openServerDocument},
        {QStringLiteral("sign:renderServerDocumentPreview"), &DesktopBridge::renderServerDocumentPreview},
        {QStringLiteral("sign:warmServerDocumentPreview"), &DesktopBridge::warmServerDocumentPreview},
        {QStringLiteral("sign:showNativePreview"), &DesktopBridge::showNativePreview},
        {QStringLiteral("sign:closeNativePreview"), &DesktopBridge::closeNativePreview},
    };
    return methods;
}

// --- status and settings ------------------------------------------------------------------

QJsonObject DesktopBridge::runtimeInfo()
{
    // The lambda gathers the counts that RuntimeStatus::cached turns into the status object. The
    // runtime bridge is refreshed before its saved PIN count is read.
    return RuntimeStatus::cached([this] {
        RuntimeStatus::Counts counts;
        // Without a runtime bridge, the saved PIN count stays at the Counts default.
        if (m_runtimeBridge) {
            m_runtimeBridge->refresh();
            counts.savedPinCount = m_runtimeBridge->savedPinCount();
        }
        try {
            const MirrorCounts mirror = m_store->mirrorCounts();
            counts.pendingMirrorCount = mirror.pending;
            counts.failedMirrorCount = mirror.failed;
        } catch (const std::exception &) {
            // A catalogue that cannot be read counts nothing; the status itself still answers.
        }
        return counts;
    });
}

// The app state's status object is built around the current runtime info, so each call also runs
// runtimeInfo().
QJsonObject DesktopBridge::statusValue()
{
    return m_appState->statusObject(runtimeInfo());
}

QVariantMap DesktopBridge::getStatus(const QList<QVariant> &)
{
    return okResult(toVariant(statusValue()));
}

// --- updates --------------------------------------------------------------------------------

// Without an updater every update method answers the same error, its message alone (as the
// error table gives it), so it is returned rather than thrown.
QVariantMap DesktopBridge::updateCall(const std::function<void(UpdateManager *)> &call)
{
    if (!m_updateManager)
        return errorResult(QStringLiteral("ORVANE_SIGN_UPDATE_MANAGER_UNAVAILABLE"),
                           QStringLiteral("Update manager is unavailable."));
    // getUpdateStatus passes an empty call and only reads the status. Every other update method
    // acts first, and its answer is the status as it stands after the action.
    if (call)
        call(m_updateManager);
    return okResult(toVariant(m_updateManager->status()));
}

QVariantMap DesktopBridge::getUpdateStatus(const QList<QVariant> &)
{
    return updateCall({});
}

QVariantMap DesktopBridge::checkForUpdates(const QList<QVariant> &)
{
    return updateCall([](UpdateManager *manager) { manager->checkForUpdates(false); });
}

QVariantMap DesktopBridge::startUpdate(const QList<QVariant> &)
{
    return updateCall([](UpdateManager *manager) { manager->startUpdate(); });
}

QVariantMap DesktopBridge::cancelUpdate(const QList<QVariant> &)
{
    return updateCall([](UpdateManager *manager) { manager->cancelUpdate(); });
}

QVariantMap DesktopBridge::applyUpdate(const QList<QVariant> &)
{
    return updateCall([](UpdateManager *manager) { manager->applyUpdate(); });
}

QVariantMap DesktopBridge::getTheme(const QList<QVariant> &)
{
    // The theme is returned as the app state gives it, without the JSON wrapping.
    return okResult(m_appState->theme());
}

QVariantMap DesktopBridge::setTheme(const QList<QVariant> &args)
{
    // The answer is the theme read back from the state after the set, not the argument echoed.
    m_appState->setTheme(BridgeArguments::text(args, 0));
    return okResult(m_appState->theme());
}

QVariantMap DesktopBridge::getLocalDeleteSettings(const QList<QVariant> &)
{
    return okResult(toVariant(m_appState->localDeleteSettings()));
}

QVariantMap DesktopBridge::setLocalDeleteSettings(const QList<QVariant> &args)
{
    // The answer is read back from the state after the set, as with the theme.
    m_appState->setLocalDeleteSettings(BridgeArguments::object(args, 0));
    return okResult(toVariant(m_appState->localDeleteSettings()));
}

QVariantMap DesktopBridge::setQesVisualPosition(const QList<QVariant> &args)
{
    m_appState->setVisualPosition(BridgeArguments::text(args, 0));
    // The answer is the whole status object rather than the position alone.
    return okResult(toVariant(statusValue()));
}

QVariantMap DesktopBridge::activate(const QList<QVariant> &)
{
    // This always refuses, whatever the arguments.
    return errorResult(QStringLiteral("ORVANE_SIGN_ACTIVATION_NATIVE_SCREEN_REQUIRED"),
                       QStringLiteral("Use the native activation screen in this build."));
}

// --- local folder -------------------------------------------------------------------------

QVariantMap DesktopBridge::getLocalRoot(const QList<QVariant> &)
{
    // The root is ensured before it is read, so the page is answered with the root that the state
    // holds after that step.
    m_appState->ensureLocalRoot();
    return okResult(m_appState->localRoot());
}

QVariantMap DesktopBridge::setLocalRoot(const QList<QVariant> &)
{
    // The chooser opens at the current root. An empty choice means the dialog was cancelled, and
    // the stored root is left unchanged.
    const QString chosen = DesktopActions::chooseFolder(tr("Orvane Sign folder"), m_appState->localRoot());
    if (chosen.isEmpty()) {
        return errorResult(QStringLiteral("ORVANE_SIGN_LOCAL_ROOT_NOT_SELECTED"),
                           QStringLiteral("Local root was not selected."));
    }
    // The answer is the root read back from the state after the set.
    m_appState->setLocalRoot(chosen);
    return okResult(m_appState->localRoot());
}

// The chooser is static and starts in the user's documents folder. The filter offers only the
// listed document and image extensions.
QStringList DesktopBridge::chooseFilesToImport()
{
    return DesktopActions::chooseFiles(
        tr("Pasirinkite dokumentus"), QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation),
        tr("Orvane Sign documents (*.pdf *.doc *.docx *.odt *.xls *.xlsx *.txt *.png *.jpg *.jpeg *.adoc *.asice)"));
}

// A cancelled chooser yields an empty list, and that list is still handed to importFiles.
QVariantMap DesktopBridge::pickFiles(const QList<QVariant> &)
{
    // Called straight (not through the page's dispatcher, which imports on a worker).
    return okResult(toVariant(m_store->importFiles(chooseFilesToImport())));
}

QVariantMap DesktopBridge::openLocalRoot(const QList<QVariant> &)
{
    m_appState->ensureLocalRoot();
    const QString root = m_appState->localRoot();
    // ensureLocalRoot does not guarantee a folder, so its result is checked before anything is
    // opened.
    if (!QFileInfo(root).isDir()) {
        return errorResult(QStringLiteral("ORVANE_SIGN_LOCAL_ROOT_MISSING"),
                           QStringLiteral("Vietinio aplanko sukurti nepavyko."));
    }
    DesktopActions::openUrl(QUrl::fromLocalFile(root));
    return okResult(QVariantMap{{QStringLiteral("opened"), true}, {QStringLiteral("path"), root}});
}

QVariantMap DesktopBridge::openLocalFolder(const QList<QVariant> &args)
{
    // Windows separators from the page count as folder separators on every platform.
    const QString relative = BridgeArguments::text(args, 0).replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString root = m_appState->localRoot();
    // An empty argument means the root itself. For example, with root "/home/u/Sign", "a\b"
    // becomes "a/b" and targets "/home/u/Sign/a/b", which is inside the root, while "../x" targets
    // "/home/u/x" and is refused because its relative path starts with "..".
    const QString target = relative.isEmpty() ? root : QDir::cleanPath(QDir(root).absoluteFilePath(relative));
    if (!relative.isEmpty()) {
        const QString inRoot = QDir(root).relativeFilePath(QFileInfo(target).absoluteFilePath());
        // Besides the lexical test, a folder link inside the root must not lead out of it.
        const bool inside = !inRoot.isEmpty() && !inRoot.startsWith(QLatin1String("..")) &&
                            QDir::isRelativePath(inRoot) &&
                            (sameFolder(target, root) || LocalPathRules::staysInsideRoot(root, target));
        if (!inside) {
            return errorResult(QStringLiteral("ORVANE_SIGN_LOCAL_PATH_OUTSIDE_ROOT"),
                               QStringLiteral("Requested folder is outside the Orvane Sign local root."));
        }
    }
    // A missing folder inside the root is created before it is opened. The isDir test then catches
    // a failed creation or a plain file with that name.
    QDir().mkpath(target);
    if (!QFileInfo(target).isDir()) {
        return errorResult(QStringLiteral("ORVANE_SIGN_LOCAL_FOLDER_MISSING"),
                           QStringLiteral("Vietinio aplanko atidaryti nepavyko."));
    }
    DesktopActions::openUrl(QUrl::fromLocalFile(target));
    return okResult(QVariantMap{{QStringLiteral("opened"), true}, {QStringLiteral("path"), target}});
}

// --- file handles -------------------------------------------------------------------------

QVariantMap DesktopBridge::openLocalFile(const QList<QVariant> &args)
{
    // The argument is a store handle, not a path. An empty result means the store knows no such
    // handle.
    const QString path = m_store->resolveIdToPath(BridgeArguments::text(args, 0));
    if (path.isEmpty()) {
        return errorResult(QStringLiteral("ORVANE_SIGN_FILE_HANDLE_NOT_FOUND"),
                           QStringLiteral("Local file handle was not found."));
    }
    DesktopActions::openUrl(QUrl::fromLocalFile(path));
    return okResult(QVariantMap{{QStringLiteral("opened"), true}});
}

QVariantMap DesktopBridge::revealLocalFile(const QList<QVariant> &args)
{
    const QString path = m_store->resolveIdToPath(BridgeArguments::text(args, 0));
    if (path.isEmpty()) {
        return errorResult(QStringLiteral("ORVANE_SIGN_FILE_HANDLE_NOT_FOUND"),
                           QStringLiteral("Local file handle was not found."));
    }
    // There are three cases: an existing file is revealed, a missing file gets its folder opened,
    // and an empty folder path opens nothing. Each case still answers revealed: true.
    const QFileInfo file(path);
    const QString folder = file.absolutePath();
    if (file.exists()) {
        // The file manager shows the file selected; an empty file, which the reveal layer does
        // not select, still gets its folder.
        if (!m_store->revealFile(file.absoluteFilePath()).value(QLatin1String("ok")).toBool())
            DesktopActions::openUrl(QUrl::fromLocalFile(folder));
    } else if (!folder.isEmpty()) {
        // The missing file's folder is recreated only when it is the root or lies inside it. A
        // folder outside the root is opened as it is, without being created.
        const QString root = m_appState->localRoot();
        if (sameFolder(folder, root) || LocalPathRules::staysInsideRoot(root, folder))
            QDir().mkpath(folder);
        DesktopActions::openUrl(QUrl::fromLocalFile(folder));
    }
    return okResult(QVariantMap{{QStringLiteral("revealed"), true}});
}

QVariantMap DesktopBridge::hashFile(const QList<QVariant> &args)
{
    // The argument goes to the store unchanged, and the store's JSON is the value.
    return okResult(toVariant(m_store->hashFile(BridgeArguments::text(args, 0))));
}

// --- catalogue ----------------------------------------------------------------------------

QVariantMap DesktopBridge::reconcileLocalRoot(const QList<QVariant> &)
{
    // The whole reconcile runs in the store within this call, and its summary object is the
    // answer.
    return okResult(toVariant(m_store->reconcileLocalRoot()));
}

QVariantMap DesktopBridge::listDocuments(const QList<QVariant> &args)
{
    // Argument 0 is read as an object and passed to the store as the listing's options.
    return okResult(toVariant(m_store->listDocuments(BridgeArguments::object(args, 0))));
}

QVariantMap DesktopBridge::listJobs(const QList<QVariant> &args)
{
    // Argument 0 is read as text and handed to the store's job listing.
    return okResult(toVariant(m_store->listJobs(BridgeArguments::text(args, 0))));
}

QVariantMap DesktopBridge::deleteLocalDocument(const QList<QVariant> &args)
{
    // The store performs the deletion, and its result object is returned as it is.
    return okResult(toVariant(m_store->deleteLocalDocument(BridgeArguments::text(args, 0))));
}

QVariantMap DesktopBridge::extractAdocFiles(const QList<QVariant> &args)
{
    // Argument 0 is read as an object and handed to the store for extraction, and the store's JSON
    // result is the value.
    return okResult(toVariant(m_store->extractAdocFiles(BridgeArguments::object(args, 0))));
}

// --- mirror and artifacts -----------------------------------------------------------------

QVariantMap DesktopBridge::getMirrorStatus(const QList<QVariant> &args)
{
    const QString artifactId = BridgeArguments::text(args, 0);
    const std::optional<MirrorItem> item = m_store->getMirrorItem(artifactId);
    // An artifact the store does not know is still an ok answer, with status "UNKNOWN" and no
    // lastError field.
    if (!item) {
        return okResult(QVariantMap{{QStringLiteral("artifactId"), artifactId},
                                    {QStringLiteral("status"), QStringLiteral("UNKNOWN")}});
    }
    return okResult(QVariantMap{{QStringLiteral("artifactId"), artifactId},
                                {QStringLiteral("status"), item->status},
                                {QStringLiteral("lastError"), item->lastError}});
}

QVariantMap DesktopBridge::cancelArtifactReveal(const QList<QVariant> &args)
{
    const QString operationId = BridgeArguments::text(args, 0);
    // The envelope is ok either way, and "cancelled" carries whatever the registry reports for
    // this operation id.
    const bool cancelled = ArtifactRevealRegistry::cancel(operationId);
    return okResult(
        QVariantMap{{QStringLiteral("operationId"), operationId}, {QStringLiteral("cancelled"), cancelled}});
}

QVariantMap DesktopBridge::openLocalArtifactFolder(const QList<QVariant> &args)
{
    // The three text arguments go to the store in the order they came, and its JSON answer is the
    // value.
    return okResult(toVariant(
        m_store->openArtifactFolder(BridgeArguments::text(args, 0), BridgeArguments::text(args, 1), BridgeArguments::text(args, 2))));
}

QVariantMap DesktopBridge::getLocalArtifactStatus(const QList<QVariant> &args)
{
    // The store's status value is turned into JSON with toJson before it is wrapped.
    return okResult(
        toVariant(m_store->artifactStatus(BridgeArguments::text(args, 0), BridgeArguments::text(args, 1), BridgeArguments::text(args, 2)).toJson()));
}

QVariantMap DesktopBridge::removeLocalArtifact(const QList<QVariant> &args)
{
    // Argument 0 is read as text and handed to the store's removal.
    return okResult(toVariant(m_store->removeArtifact(BridgeArguments::text(args, 0))));
}

QVariantMap DesktopBridge::removeLocalDocumentArtifacts(const QList<QVariant> &args)
{
    // Two text arguments are passed in order, and the store's result object is the value.
    return okResult(toVariant(m_store->removeDocumentArtifacts(BridgeArguments::text(args, 0), BridgeArguments::text(args, 1))));
}
