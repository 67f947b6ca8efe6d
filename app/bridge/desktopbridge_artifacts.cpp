// The "sign:" methods that bring signed results into the local root: the mirror, the retry of
// the mirror queue, and the reveal of one artifact (worker part here, GUI part after it).
#include "bridge/desktopbridge.h"

#include "documents/artifactmirror.h"
#include "documents/artifactrevealregistry.h"
#include "bridge/bridgearguments.h"

#include "store/localpathrules.h"
#include "store/localstore.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>

// A fresh ArtifactMirror is built on each call over this bridge's store and API client, and
// argument 0 is read as the artifact descriptor. The mirror's JSON result becomes the value of the
// ok envelope. Anything the mirror throws leaves this method and becomes an error envelope in
// invoke().
QVariantMap DesktopBridge::mirrorArtifact(const QList<QVariant> &args)
{
    ArtifactMirror mirror(m_store, m_apiClient);
    return okResult(mirror.mirrorArtifact(BridgeArguments::object(args, 0)).toVariantMap());
}

// The retry takes no arguments and works from the queue that the store holds.
QVariantMap DesktopBridge::retryMirrorQueue(const QList<QVariant> &)
{
    ArtifactMirror mirror(m_store, m_apiClient);
    return okResult(mirror.retryMirrorQueue().toVariantMap());
}

// This is the worker half of the reveal. The cancel flag registered under the descriptor's
// operationId is looked up here and handed to prepareReveal, which may receive an empty flag when
// none is registered. Its result must carry preparedArtifactReveal for completeArtifactReveal to
// accept it.
QVariantMap DesktopBridge::ensureLocalArtifactAndReveal(const QList<QVariant> &args)
{
    const QJsonObject descriptor = BridgeArguments::object(args, 0);
    ArtifactMirror mirror(m_store, m_apiClient);
    const QString operationId = descriptor.value(QLatin1String("operationId")).toString();
    return okResult(mirror.prepareReveal(descriptor, ArtifactRevealRegistry::lookup(operationId)).toVariantMap());
}

// The checks run in order: the prepared marker and a valid operation id, then a cancel flag that
// is still registered and unset, then a non-empty regular file inside the local root. Only after
// all three pass is the file manager asked to show it.
QVariantMap DesktopBridge::completeArtifactReveal(const QVariantMap &workerResult)
{
    const QVariantMap prepared = workerResult.value(QStringLiteral("value")).toMap();
    const QString operationId = prepared.value(QStringLiteral("operationId")).toString();
    if (!prepared.value(QStringLiteral("preparedArtifactReveal")).toBool()
        || !ArtifactRevealRegistry::isValidOperationId(operationId)) {
        return errorResult(QStringLiteral("ORVANE_SIGN_ARTIFACT_REVEAL_PREPARE_INVALID"),
                           QStringLiteral("The prepared artifact reveal result is invalid."));
    }
    const ArtifactRevealRegistry::CancelFlag flag = ArtifactRevealRegistry::lookup(operationId);
    // A flag that is no longer in the registry counts as cancelled, just like one that
    // cancelArtifactReveal has set.
    if (!flag || flag->load()) {
        return errorResult(QStringLiteral("ORVANE_SIGN_ARTIFACT_REVEAL_CANCELLED"),
                           QStringLiteral("Artifact reveal was cancelled."));
    }
    // The path is made absolute and cleaned before the root test, so "root/a/../b" is judged as
    // "root/b".
    const QString path = QDir::cleanPath(QFileInfo(prepared.value(QStringLiteral("path")).toString()).absoluteFilePath());
    const QFileInfo file(path);
    if (!m_store || !LocalPathRules::staysInsideRoot(m_store->localRoot(), path) || !file.isFile() || file.size() == 0) {
        return errorResult(QStringLiteral("ORVANE_SIGN_LOCAL_ARTIFACT_NOT_AVAILABLE"),
                           QStringLiteral("The prepared local artifact is not available."));
    }
    // When the reveal fails, its own error code and message become this envelope unchanged.
    const QJsonObject reveal = m_store->revealFile(path);
    if (!reveal.value(QLatin1String("ok")).toBool()) {
        return errorResult(reveal.value(QLatin1String("error")).toString(),
                           reveal.value(QLatin1String("message")).toString());
    }
    // The answer keeps the worker's fields but drops the prepared marker. It replaces the path
    // with the normalised one and adds the reveal outcome.
    QVariantMap value = prepared;
    value.remove(QStringLiteral("preparedArtifactReveal"));
    value.insert(QStringLiteral("opened"), true);
    value.insert(QStringLiteral("selected"), reveal.value(QLatin1String("selected")).toBool());
    value.insert(QStringLiteral("path"), path);
    value.insert(QStringLiteral("folder"), file.absolutePath());
    value.insert(QStringLiteral("nativeError"), reveal.value(QLatin1String("nativeError")).toVariant());
    // On this platform the reason a selection failed is a D-Bus error text, beside the code.
    value.insert(QStringLiteral("nativeErrorText"), reveal.value(QLatin1String("nativeErrorText")).toString());
    return okResult(value);
}
