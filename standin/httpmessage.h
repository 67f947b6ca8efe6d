#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>

// One parsed HTTP/1.1 request as the stand-in sees it. Header names are kept lower-case.
struct HttpRequest
{
    QByteArray method;
    QByteArray target; // the raw request target, path and query still encoded
    QString path;      // fully decoded path
    QUrlQuery query;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray &lowerName) const;
    bool hasHeader(const QByteArray &lowerName) const;
    QString queryValue(const QString &key) const;
};

// One answer, and how the connection delivers it. The delivery modes other than Normal are
// the transport faults the stand-in can play.
struct HttpResponse
{
    enum class Delivery {
        Normal,   // head and body, Content-Length exact
        NoAnswer, // read the request, never answer, keep the connection open
        SlowDrip, // exact head, then the body a few bytes at a time
        Oversize, // announce the body's length, then send more bytes than that and close
        Close,    // drop the connection without a word
        Truncated, // announce the body's length, send half of it, close
    };

    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Normal delivery only: the body is this file instead, sent in pieces as the socket drains
    // (so a large installer never sits in memory whole).
    QString bodyFilePath;
    Delivery delivery = Delivery::Normal;
    int dripIntervalMs = 100;
    int dripChunkBytes = 1;
    qint64 oversizeExtraBytes = 64 * 1024;

    void setHeader(const QByteArray &name, const QByteArray &value);
    QByteArray header(const QByteArray &name) const;

    static HttpResponse json(int status, const QJsonObject &object);
    static HttpResponse error(int status, const QString &code, const QString &message);
    static HttpResponse bytes(int status, const QByteArray &contentType, const QByteArray &body);
    static QByteArray reasonPhrase(int status);
};
