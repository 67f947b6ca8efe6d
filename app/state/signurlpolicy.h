#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

// Decides which service the program talks to and which web addresses it trusts.
// The environment is read at every call; the base URL changes only through the
// constructor or setBaseUrl, which also keep its origin (judged at every bridge call and
// every request the page makes).
class SignUrlPolicy : public QObject
{
    Q_OBJECT
public:
    explicit SignUrlPolicy(const QString &apiBase = QString(), QObject *parent = nullptr);

    void setBaseUrl(const QString &apiBase);
    QString baseUrl() const { return m_baseUrl; }

    static QString normalizeBaseUrl(const QString &text);
    static QString originOf(const QUrl &url);
    static QString originOf(const QString &urlText);
    static QString defaultBaseUrl();
    static QString resolveBaseUrl(const QString &text);
    static bool isTrustedServiceOrigin(const QString &origin);
    static bool isTrustedApiBase(const QString &text);
    static bool localApiBaseAllowed();
    // True when the path lies under the prefix: equal to it without its trailing slash, or
    // starting with it (case-sensitive).
    static bool pathIsUnder(const QString &path, const QString &prefix);
    // The fully decoded path with backslashes as slashes and dot segments resolved, as a
    // browser or server would see it.
    static QString effectivePath(const QUrl &url);

    QSet<QString> allowedAppOrigins() const;
    bool isAllowedAppUrl(const QUrl &url) const;
    bool isSameOriginAppUrl(const QUrl &url) const;
    // The same for an address given as text. Every bridge call asks about its page's address
    // twice, so the last answer is kept until the base URL changes (this object's thread only).
    bool isSameOriginAppUrl(const QString &urlText) const;
    bool isCredentialedServiceUrl(const QUrl &url) const;
    QUrl appStartUrl(const QString &appUrl = QString()) const;
    QString serviceOrigin() const { return m_serviceOrigin; }

    static constexpr const char *kAppPrefix = "/sign/app/";
    static constexpr const char *kApiPrefix = "/sign/api/v1/";
    static constexpr const char *kStartPath = "/sign/app/documents/";
    static constexpr const char *kApiMarker = "/sign/api/v1";

private:
    QString m_baseUrl;
    QString m_serviceOrigin;
    mutable QString m_judgedUrlText;
    mutable bool m_judgedSameOriginApp = false;
};
