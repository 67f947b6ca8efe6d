#pragma once

#include <QObject>
#include <QString>

// The desktop side's view of the PINs the USB/eID native host stored for the user: it counts
// them, clears them on request and opens their folder. It never reads a PIN. Lives on the
// thread that made it; the dispatcher's worker clones make their own.
class RuntimeBridge : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString qtVersion READ qtVersion CONSTANT)
    Q_PROPERTY(QString storedPinDirectory READ storedPinDirectory CONSTANT)
    Q_PROPERTY(int savedPinCount READ savedPinCount NOTIFY savedPinStateChanged)
    Q_PROPERTY(bool storedPinAvailable READ storedPinAvailable NOTIFY savedPinStateChanged)
    Q_PROPERTY(QString lastMessage READ lastMessage NOTIFY lastMessageChanged)
public:
    explicit RuntimeBridge(QObject *parent = nullptr);

    QString version() const;
    QString qtVersion() const;
    QString storedPinDirectory() const { return m_folder; }
    int savedPinCount() const { return m_savedPinCount; }
    bool storedPinAvailable() const { return m_savedPinCount > 0; }
    QString lastMessage() const { return m_lastMessage; }

public slots:
    void refresh();
    void clearStoredPins();
    void openStoredPinFolder();

signals:
    void savedPinStateChanged();
    void lastMessageChanged();

private:
    void setLastMessage(const QString &message);

    QString m_folder;
    int m_savedPinCount = 0;
    QString m_lastMessage;
};
