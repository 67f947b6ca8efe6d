// The "sign:" methods that act on the service with local documents: uploads, PDF tools and
// external signing invitations.
#include "bridge/desktopbridge.h"

#include "bridge/bridgearguments.h"
#include "documents/serverdocuments.h"

#include <QJsonArray>
#include <QJsonObject>

// Each method builds a ServerDocuments over the store and API client for this one call and wraps
// its answer in an ok envelope; here argument 0 is text and argument 1 an object.
QVariantMap DesktopBridge::queueUpload(const QList<QVariant> &args)
{
    ServerDocuments server(m_store, m_apiClient);
    return okResult(server.queueUpload(BridgeArguments::text(args, 0), BridgeArguments::object(args, 1)).toVariantMap());
}

QVariantMap DesktopBridge::uploadLocalDocument(const QList<QVariant> &args)
{
    ServerDocuments server(m_store, m_apiClient);
    return okResult(server.uploadLocalDocument(BridgeArguments::text(args, 0)).toVariantMap());
}

// Three arguments: two texts at positions 0 and 1, then an object at position 2.
QVariantMap DesktopBridge::runPdfTool(const QList<QVariant> &args)
{
    ServerDocuments server(m_store, m_apiClient);
    return okResult(
        server.runPdfTool(BridgeArguments::text(args, 0), BridgeArguments::text(args, 1), BridgeArguments::object(args, 2)).toVariantMap());
}

// The only method here whose value is a list rather than a map.
QVariantMap DesktopBridge::listExternalInvitations(const QList<QVariant> &args)
{
    ServerDocuments server(m_store, m_apiClient);
    return okResult(server.listExternalInvitations(BridgeArguments::text(args, 0)).toVariantList());
}

// Argument 0 is text, argument 1 an object; cancel and remind below take only the text.
QVariantMap DesktopBridge::createExternalInvitation(const QList<QVariant> &args)
{
    ServerDocuments server(m_store, m_apiClient);
    return okResult(server.createExternalInvitation(BridgeArguments::text(args, 0), BridgeArguments::object(args, 1)).toVariantMap());
}

QVariantMap DesktopBridge::cancelExternalInvitation(const QList<QVariant> &args)
{
    ServerDocuments server(m_store, m_apiClient);
    return okResult(server.cancelExternalInvitation(BridgeArguments::text(args, 0)).toVariantMap());
}

QVariantMap DesktopBridge::remindExternalInvitation(const QList<QVariant> &args)
{
    ServerDocuments server(m_store, m_apiClient);
    return okResult(server.remindExternalInvitation(BridgeArguments::text(args, 0)).toVariantMap());
}
