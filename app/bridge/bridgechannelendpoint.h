#pragma once

#include <QObject>
#include <QString>

#include <functional>

// The one object the page sees over the web channel. The page calls postMessage(json); replies
// the desktop gives while handling that call come back as its return value (a JSON array text,
// empty when there are none), saving a second trip through the channel; replies given later go
// out through the hostMessage signal. Incoming text is handed to a plain callback rather than a
// signal, so the page cannot listen to its own traffic.
class BridgeChannelEndpoint : public QObject
{
    Q_OBJECT
public:
    using Receiver = std::function<QString(const QString &json)>;

    explicit BridgeChannelEndpoint(QObject *parent = nullptr) : QObject(parent) {}

    void setReceiver(Receiver receiver) { m_receiver = std::move(receiver); }

    Q_INVOKABLE QString postMessage(const QString &json);

signals:
    void hostMessage(const QString &json);

private:
    Receiver m_receiver;
};
