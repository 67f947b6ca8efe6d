/*
 * Hands the page's text to the receiver; with none set, the reply is empty text.
 */
#include "bridge/bridgechannelendpoint.h"

QString BridgeChannelEndpoint::postMessage(const QString &json)
{
    return m_receiver ? m_receiver(json) : QString();
}
