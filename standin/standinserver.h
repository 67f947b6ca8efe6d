#pragma once

#include "httpmessage.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QStringList>

#include <memory>

class QTcpServer;
class QTemporaryDir;

// A stand-in for the signing service, for development, demos and tests: the REST endpoints the
// desktop program relies on, the web application's pages, downloads, fault modes and a request
// log. Everything lives in memory; the server answers on 127.0.0.1 only.
//
// Control endpoints under "/__standin/" (never logged):
//   GET    /__standin/requests            the request log (no secret values, only whether they came)
//   DELETE /__standin/requests            clears the log
//   POST   /__standin/faults              queue a fault:
//   {"fault","status","path_prefix","count","redirect_to","drip_ms"} DELETE /__standin/faults              drops queued
//   faults GET    /__standin/state               documents, jobs, invitations, heartbeats, acknowledgements,
//   activations POST   /__standin/documents           make a document: {"title","file_name","mime_type","size"|"text"}
//   POST   /__standin/jobs/mode           default outcome of new jobs: {"mode":"complete"|"fail"|"wait_pin"}
//   POST   /__standin/jobs/{id}/resume    a job waiting for a PIN completes at its next poll
//   POST   /__standin/versions/{id}/purge downloads of that version answer 410
//   GET    /__standin/update              the published update installer and the test root
//   POST   /__standin/update              publish one: {"variant","version","size","manifest_break"}
//   POST   /__standin/reset               forget documents, jobs, invitations, logs and faults (devices stay)
//
// A fault can also be chosen per request with the query parameter "standin_fault" or the
// header "X-Standin-Fault" (with "standin_status"/"X-Standin-Status",
// "standin_redirect"/"X-Standin-Redirect", "standin_drip_ms"/"X-Standin-Drip-Ms").
class StandinServer : public QObject
{
    Q_OBJECT
public:
    explicit StandinServer(QObject *parent = nullptr);
    ~StandinServer() override;

    bool listen(quint16 port);
    void close(); // stops accepting; open connections stay
    quint16 port() const;
    QString origin() const;
    QString errorString() const;

    void setDemoActivationCode(const QString &code);
    // Keeps the activated devices in this file across restarts, so a program activated against
    // an earlier run still gets its requests answered. Secrets are kept only as SHA-256.
    bool setDeviceFile(const QString &path);
    // Each logged request also goes to standard output as one line (no secret values).
    void setEchoRequests(bool echo) { m_echoRequests = echo; }
    QString demoActivationCode() const { return m_demoCode; }

    QJsonArray requestLog() const { return m_requestLog; }
    void clearRequestLog() { m_requestLog = QJsonArray(); }

    struct Fault
    {
        QString kind; // no_answer, close, slow_drip, html_500, empty, ok_false, error_message_only, no_ok,
                      // ok_only, wrong_hash, redirect, oversize
        int status = 0;
        QString pathPrefix;
        int remaining = 1;
        QString redirectTo;
        int dripMs = 0;
        QString code;   // ok_false: the error code to answer with
    };
    void queueFault(const Fault &fault) { m_queuedFaults.append(fault); }
    void clearFaults() { m_queuedFaults.clear(); }

    // A document with one version holding the given bytes; returns its JSON as the API shows it.
    QJsonObject createDocument(const QString &title, const QString &fileName, const QByteArray &content,
                               const QString &mimeType = QString());
    void setJobMode(const QString &mode) { m_defaultJobMode = mode; }
    QJsonObject stateSnapshot() const;

    static QStringList faultKinds();

    // Update feed (standinupdates.cpp): installers are made in this folder (a temporary one
    // when none is set); publishUpdate builds and publishes a signed installer variant.
    bool setUpdateFolder(const QString &folder);
    QString updateFolder();
    QString updateTestRoot();
    bool publishUpdate(const QString &variant, const QString &version, qint64 size, QString *error);
    void setManifestBreak(const QString &rule) { m_update.manifestBreak = rule; }
    static QString updateFeedPath();
    static QStringList manifestBreaks();

private:
    struct Version
    {
        QString id;
        QString documentId;
        int number = 1;
        QByteArray content;
        QString sha256;
        QString mimeType;
        QString outputFilename;
        QString kind;
        QString createdAt;
        bool purged = false;
    };
    struct Document
    {
        QString id;
        QString title;
        QString category;
        QString status;
        QString createdAt;
        QStringList versionIds;
    };
    struct Job
    {
        QString id;
        QString action;
        QString mode;
        QJsonObject input;
        QStringList sourceDocumentIds;
        QString resultDocumentId;
        QStringList outputVersionIds;
        QString status;
        QString createdAt;
        int polls = 0;
        bool resumed = false;
    };
    struct Device
    {
        QString id;
        QString workspaceId;
    };
    struct Caller
    {
        bool authorization = false;
        bool bearerMatches = false;
        bool deviceIdHeader = false;
        bool deviceIdMatches = false;
        QString deviceId;
        bool authenticated() const { return bearerMatches && deviceIdMatches; }
    };

    void acceptConnections();
    HttpResponse handle(const HttpRequest &request);
    Caller identify(const HttpRequest &request) const;
    void logRequest(const HttpRequest &request, const Caller &caller, const QString &fault);
    Fault faultFor(const HttpRequest &request);
    HttpResponse applyFault(const Fault &fault, const HttpRequest &request, HttpResponse normal) const;
    HttpResponse route(const HttpRequest &request, const Caller &caller, const Fault &fault);
    QString requestOrigin(const HttpRequest &request) const;

    // standinapi.cpp: activation, heartbeat, uploads, invitations, delivery acknowledgement
    HttpResponse handleApi(const HttpRequest &request, const QString &apiPath, const Caller &caller);
    HttpResponse activate(const HttpRequest &request);
    HttpResponse heartbeat(const HttpRequest &request, const Caller &caller);
    HttpResponse upload(const HttpRequest &request);
    HttpResponse listInvitations(const QString &documentId) const;
    HttpResponse createInvitation(const HttpRequest &request, const QString &documentId);
    HttpResponse changeInvitation(const QString &invitationId, const QString &change);
    HttpResponse acknowledgeDelivery(const HttpRequest &request, const Caller &caller);

    // standinjobs.cpp: documents, versions, PDF jobs
    QString addDocument(const QString &title, const QString &category, const QString &status);
    QString addVersion(const QString &documentId, const QByteArray &content, const QString &mimeType,
                       const QString &outputFilename, const QString &kind);
    QJsonObject versionJson(const Version &version, const QString &origin) const;
    QJsonObject documentJson(const Document &document, const QString &origin) const;
    HttpResponse startJob(const HttpRequest &request);
    HttpResponse pollJob(const HttpRequest &request, const QString &jobId);
    void completeJob(Job &job);
    QJsonObject jobResponse(const Job &job, const QString &origin) const;

    // standinweb.cpp: pages of the web application and downloads
    HttpResponse handleApp(const HttpRequest &request, const Caller &caller, const Fault &fault);
    HttpResponse download(const HttpRequest &request, const QString &documentId, const QString &versionId,
                          const Fault &fault) const;
    HttpResponse handleControl(const HttpRequest &request);

    // standinupdates.cpp: the update feed and its installer
    struct PublishedUpdate
    {
        QString version;
        QString variant;
        QString path;
        qint64 size = 0;
        QByteArray sha512;   // Base64
        QString manifestBreak;
    };
    HttpResponse handleUpdates(const HttpRequest &request, const Fault &fault);
    HttpResponse handleUpdateControl(const HttpRequest &request, const QJsonObject &body);
    QByteArray manifestFor(const QString &origin, const QString &breakRule) const;
    QJsonObject updateSnapshot();
    QString m_updateFolder;
    std::unique_ptr<QTemporaryDir> m_updateTemporary;
    PublishedUpdate m_update;

    QTcpServer *m_server = nullptr;
    QString m_demoCode;
    bool m_echoRequests = false;
    QString m_defaultJobMode = QStringLiteral("complete");
    void saveDevices() const;
    static QString secretKey(const QString &secret);

    QString m_deviceFile;
    QHash<QString, Device> m_devicesBySecret;   // by secretKey() of the device secret
    QHash<QString, Document> m_documents;
    QStringList m_documentOrder;
    QHash<QString, Version> m_versions;
    QHash<QString, Job> m_jobs;
    QHash<QString, QJsonObject> m_invitations;
    QStringList m_invitationOrder;
    QJsonArray m_heartbeats;
    QJsonArray m_acknowledgements;
    QJsonArray m_activations;
    QJsonArray m_requestLog;
    QList<Fault> m_queuedFaults;
};
