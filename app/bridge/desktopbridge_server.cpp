// The "sign:" methods that act on the service with local documents: uploads, PDF tools and
// external signing invitations.
#include "desktopbridge.h"

#include "serverdocuments.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

QString textArgument(const QList<QVariant> &args, int index)
{
    return args.value(index).toString();
}

QJsonObject objectArgument(const QList<QVariant> &args, int index)
{
    const QVariant value = args.value(index);
    if (value.typeId() == QMetaType::QJsonObject)
        return value.toJsonObject();
    return QJsonObject::fromVariantMap(value.toMap());
}

} // namespace

QVariantMap DesktopBridge::queueUpload(const QList<QVariant> &args)
{
    ServerDocuments server(m_store, m_apiClient);
    return okResult(server.queueUpload(textArgument(args, 0), objectArgument(args, 1)).toVariantMap());
}

QVariantMap DesktopBridge::uploadLocalDocument(const QList<QVariant> &args)
{
    ServerDocuments server(m_store, m_apiClient);
    return okResult(server.uploadLocalDocument(textArgument(args, 0)).toVariantMap());
}

QVariantMap DesktopBridge::runPdfTool(const QList<QVariant> &args)
{
    ServerDocuments server(m_store, m_apiClient);
    return okResult(
        server.runPdfTool(textArgument(args, 0), textArgument(args, 1), objectArgument(args, 2)).toVariantMap());
}

QVariantMap DesktopBridge::listExternalInvitations(const QList<QVariant> &args)
{
    ServerDocuments server(m_store, m_apiClient);
    return okResult(server.listExternalInvitations(textArgument(args, 0)).toVariantList());
}

QVariantMap DesktopBridge::createExternalInvitation(const QList<QVariant> &args)
{
    ServerDocuments server(m_store, m_apiClient);
    return okResult(server.createExternalInvitation(textArgument(args, 0), objectArgument(args, 1)).toVariantMap());
}

QVariantMap DesktopBridge::cancelExternalInvitation(const QList<QVariant> &args)
{
    ServerDocuments server(m_store, m_apiClient);
    return okResult(server.cancelExternalInvitation(textArgument(args, 0)).toVariantMap());
}

QVariantMap DesktopBridge::remindExternalInvitation(const QList<QVariant> &args)
{
    ServerDocuments server(m_store, m_apiClient);
    return okResult(server.remindExternalInvitation(textArgument(args, 0)).toVariantMap());
}
