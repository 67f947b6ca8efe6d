#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include "state/activationlink.h"

// Owner of the per-user settings and the device credentials, kept in device.json.
// Every getter reads memory; every setter saves the whole file and emits changed().
class AppState : public QObject
{
    Q_OBJECT
public:
    explicit AppState(QObject *parent = nullptr);

    QJsonObject activation() const;
    QString deviceId() const;
    QString deviceSecret() const;
    bool isActivated() const;
    QString appUrl() const;
    QString localRoot() const;
    static QString defaultLocalRoot();
    QJsonObject localDeleteSettings() const;
    QJsonObject signerProfile() const;
    QString theme() const;
    QJsonObject statusObject(const QJsonObject &runtimeInfo = QJsonObject()) const;
    QString deviceFilePath() const;
    static QString appStateDirectory();

    void applyActivation(const QJsonObject &response, const QString &localRootPath);
    // The same with the device secret already protected (protectSecret on another thread: the
    // key keeper may take seconds to answer).
    void applyActivation(const QJsonObject &response, const QString &localRootPath, const QString &protectedSecret);
    void setLocalRoot(const QString &path);
    void setLocalDeleteSettings(const QJsonObject &settings);
    void setVisualPosition(const QString &position);
    void setTheme(const QString &theme);

    bool ensureLocalRoot(QString *error = nullptr) const;
    bool load(QString *error = nullptr);
    bool save(QString *error = nullptr);

    static QString protectSecret(const QString &secret);
    static QString unprotectSecret(const QString &protectedText);

    static QJsonObject normalizeSignerProfile(const QJsonObject &stored);
    static QJsonObject normalizeDeleteSettings(const QJsonValue &stored);
    static QString sanitizeFolderName(const QString &name);
    static QJsonArray visualPositions();

signals:
    void changed();

private:
    void saveAndNotify();
    void removeStaleTemporaries() const;

    QJsonObject m_root;
    mutable QString m_cachedProtected;
    mutable QString m_cachedSecret;
};
