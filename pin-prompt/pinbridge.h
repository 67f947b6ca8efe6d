#pragma once
// The QML window's way out: it reads the request through `requestJson` and ends with exactly
// one of submitPin, submitVerification or cancel, each of which writes its event on the event
// descriptor and returns. Exposed to QML as the context property "promptBridge".

#include <QObject>
#include <QString>

namespace orvane::pinprompt {

class PinBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString requestJson READ requestJson WRITE setRequestJson NOTIFY requestJsonChanged)

public:
    explicit PinBridge(int eventFd, QObject *parent = nullptr);

    QString requestJson() const { return m_requestJson; }
    void setRequestJson(const QString &requestJson);

    Q_INVOKABLE void submitPin(const QString &pin, bool highRiskRequested);
    Q_INVOKABLE void submitVerification();
    Q_INVOKABLE void cancel();

    // Whether an event has gone out. The reader expects one event per run, so later calls
    // (a double click before the window has gone) write nothing.
    bool hasAnswered() const { return m_answered; }

signals:
    void requestJsonChanged();

private:
    bool takeAnswerTurn();

    int m_eventFd;
    QString m_requestJson;
    bool m_answered = false;
};

}  // namespace orvane::pinprompt
