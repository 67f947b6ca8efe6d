#pragma once
// Activates a device against an in-process stand-in and gives the service's answer (device id,
// secret, workspace), for tests that need credentialed requests.

#include "standinserver.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>

#include <memory>

inline QJsonObject activateWithStandin(StandinServer &service, const QString &code)
{
    service.setDemoActivationCode(code);
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(service.origin() + QStringLiteral("/sign/api/v1/installs/activate")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    std::unique_ptr<QNetworkReply> reply(
        network.post(request, QJsonDocument(QJsonObject{{QStringLiteral("activation_code"), code}}).toJson()));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    finished.wait(5000);
    return QJsonDocument::fromJson(reply->readAll()).object();
}
