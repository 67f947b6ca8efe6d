/*
 * Carries the QML window's single answer to the event descriptor. Each of the three answer calls
 * first claims the one turn, so only the first call writes its event.
 */
#include "pinbridge.h"

#include "eventwriter.h"

namespace orvane::pinprompt {

PinBridge::PinBridge(int eventFd, QObject *parent) : QObject(parent), m_eventFd(eventFd)
{
}

void PinBridge::setRequestJson(const QString &requestJson)
{
    // An equal text emits no change, so QML bindings are not re-evaluated.
    if (requestJson == m_requestJson)
        return;
    m_requestJson = requestJson;
    emit requestJsonChanged();
}

bool PinBridge::takeAnswerTurn()
{
    if (m_answered)
        return false;
    m_answered = true;
    return true;
}

void PinBridge::submitPin(const QString &pin, bool highRiskRequested)
{
    if (!takeAnswerTurn())
        return;
    QByteArray pinUtf8 = pin.toUtf8();
    writePinResult(m_eventFd, pinUtf8, highRiskRequested, EventStyle::Qml);
}

void PinBridge::submitVerification()
{
    if (takeAnswerTurn())
        writeVerificationConfirm(m_eventFd);
}

void PinBridge::cancel()
{
    if (takeAnswerTurn())
        writeCancel(m_eventFd, EventStyle::Qml);
}

}  // namespace orvane::pinprompt
