#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

class LocalStore;
class SignApiClient;

// What the web application does with local documents on the service: uploads, PDF tools whose
// jobs are followed to their results (mirrored into the local root), and external signing
// invitations. Runs on a worker thread with that thread's store and API client; failures are
// thrown as orvane::Failure (the code alone where the service operations give no message).
// A job is followed for up to 7 minutes; once the program quits, the wait ends at its next
// 25 ms step or network poll (ORVANE_SIGN_NETWORK_CANCELLED).
class ServerDocuments
{
public:
    ServerDocuments(LocalStore *store, SignApiClient *client);

    QJsonObject queueUpload(const QString &fileHandle, const QJsonObject &intent);
    QJsonObject uploadLocalDocument(const QString &documentId);
    // The document's server id, uploading it first when it has none.
    QString ensureServerDocument(const QString &documentId);
    QJsonObject runPdfTool(const QString &documentId, const QString &tool, const QJsonObject &input);

    QJsonArray listExternalInvitations(const QString &documentId);
    QJsonObject createExternalInvitation(const QString &documentId, const QJsonObject &input);
    QJsonObject cancelExternalInvitation(const QString &invitationId);
    QJsonObject remindExternalInvitation(const QString &invitationId);

    // The service action for a tool, or empty for an unknown tool.
    static QString actionFor(const QString &tool);
    static QString normalizedJobStatus(const QJsonObject &job, const QString &fallback);
    // "Apdorota[/Split]/<title><extension>" for one output version of a tool.
    static QString resultRelativePath(const QString &tool, const QJsonObject &document, const QJsonObject &version);

    // Tests shorten the pause between job polls, the whole wait and each poll's time limit;
    // 0 restores a default.
    static void setJobTimingForTesting(int pollPauseMs, int waitLimitMs, int pollTimeoutMs = 0);

    static constexpr int kUploadTimeoutMs = 120000;
    static constexpr int kStartJobTimeoutMs = 180000;
    static constexpr int kJobWaitLimitMs = 420000;
    static constexpr int kJobPollTimeoutMs = 30000;
    static constexpr int kJobPollPauseMs = 2500;
    static constexpr int kInvitationTimeoutMs = 30000;

private:
    QJsonObject waitForJob(QJsonObject response);
    void mirrorOutput(const QString &resultDocumentId, const QString &tool, const QJsonObject &document,
                      const QJsonObject &version, const QString &serverJobId);

    LocalStore *m_store;
    SignApiClient *m_client;
};
