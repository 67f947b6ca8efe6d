#pragma once
// A direct PC/SC connection to the card in one reader, for tests that talk to a card APDU by
// APDU (or play another program using the card beside the one under test). Shared mode, T=1.
// Single-threaded; failures come back as an empty answer with the PC/SC code. The context is
// made at the first connect, so a PcscdFixture made after this object still serves it.

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <QByteArray>
#include <QString>

class PcscCardConnection
{
public:
    PcscCardConnection() = default;
    ~PcscCardConnection()
    {
        disconnect();
        if (m_context != 0)
            SCardReleaseContext(m_context);
    }
    PcscCardConnection(const PcscCardConnection &) = delete;
    PcscCardConnection &operator=(const PcscCardConnection &) = delete;

    bool connect(const QString &reader)
    {
        disconnect();
        if (m_context == 0 && SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_context) != SCARD_S_SUCCESS)
            return false;
        DWORD protocol = 0;
        const QByteArray name = reader.toLatin1();
        return SCardConnect(m_context, name.constData(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &m_handle, &protocol)
            == SCARD_S_SUCCESS;
    }

    void disconnect()
    {
        if (m_handle != 0)
            SCardDisconnect(m_handle, SCARD_LEAVE_CARD);
        m_handle = 0;
    }

    // A warm reset: the card forgets its security status and selection.
    bool reset()
    {
        DWORD protocol = 0;
        return SCardReconnect(m_handle, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &protocol)
            == SCARD_S_SUCCESS;
    }

    // The answer (data and SW), empty when PC/SC refused; `result` gets the PC/SC code.
    QByteArray transmit(const QByteArray &command, LONG *result = nullptr)
    {
        static unsigned char answer[65538];
        DWORD size = sizeof answer;
        const LONG rv = SCardTransmit(m_handle, SCARD_PCI_T1, reinterpret_cast<const unsigned char *>(command.constData()),
                                      DWORD(command.size()), nullptr, answer, &size);
        if (result != nullptr)
            *result = rv;
        return rv == SCARD_S_SUCCESS ? QByteArray(reinterpret_cast<const char *>(answer), int(size)) : QByteArray();
    }
    QByteArray transmitHex(const char *hex) { return transmit(QByteArray::fromHex(hex)); }

private:
    SCARDCONTEXT m_context = 0;
    SCARDHANDLE m_handle = 0;
};
