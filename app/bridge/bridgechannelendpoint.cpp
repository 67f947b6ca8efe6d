#include "bridgechannelendpoint.h"

void BridgeChannelEndpoint::postMessage(const QString &json)
{
    if (m_receiver)
        m_receiver(json);
}
