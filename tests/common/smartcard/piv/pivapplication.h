#pragma once
// The PIV card application of the virtual card: takes one command APDU and returns the
// response APDU (data, then SW1 SW2). It holds the application's state between commands:
// whether it is selected, the PIN's retry counter and security status, a command chain being
// received and response data waiting for GET RESPONSE.
//
// Commands: SELECT by AID (right-truncated allowed), GET DATA, VERIFY (with the PIN, without
// data for the status, P1 FF to log out), GENERAL AUTHENTICATE with the 9A key (PIN once per
// session) and the 9C key (PIN verified right before each use), GET RESPONSE. Command
// chaining (CLA 10) is taken for GENERAL AUTHENTICATE; answers longer than the command's Le
// come in parts with 61xx. Anything malformed is refused with its status word.
//
// For tests a fault can be set that damages every incoming command with a given INS before it
// is parsed (its last byte dropped, or its first data byte changed), as a faulty reader or
// middleware would. Single-threaded: one card, one caller.

#include "bertlv.h"
#include "commandapdu.h"
#include "pivdatamodel.h"
#include "pivkey.h"

#include <map>
#include <memory>
#include <string>

namespace pivcard {

class PivApplication {
public:
    static constexpr int kPinTries = 3;
    static constexpr std::uint8_t kAuthenticationKey = 0x9a;
    static constexpr std::uint8_t kSignatureKey = 0x9c;
    static constexpr std::uint8_t kInsGeneralAuthenticate = 0x87;

    enum class Corruption { None, DropLastByte, ChangeFirstDataByte };

    PivApplication(PivDataModel dataModel, std::string pin, std::map<std::uint8_t, std::unique_ptr<PivKey>> keys);

    Bytes process(Bytes command);

    // Power off, on or reset: the security status, the selection, an unfinished chain and
    // unread response data are gone; the PIN's retry counter stays.
    void reset();

    int pinTriesLeft() const { return m_pinTries; }
    // As if wrong PINs (or the right one) were presented elsewhere: not verified afterwards.
    void setPinTriesLeft(int tries)
    {
        m_pinTries = tries;
        m_pinVerified = m_signatureAllowed = false;
    }
    void setPin(std::string pin) { m_pin = std::move(pin); }
    void setCorruption(std::uint8_t ins, Corruption corruption) { m_corruptions[ins] = corruption; }
    void clearCorruptions() { m_corruptions.clear(); }

private:
    struct Response {
        Bytes data;
        std::uint16_t sw;
    };

    Response dispatch(const CommandApdu &apdu);
    Response select(const CommandApdu &apdu);
    Response getData(const CommandApdu &apdu) const;
    Response verify(const CommandApdu &apdu);
    Response generalAuthenticate(const CommandApdu &apdu);
    Response getResponse(const CommandApdu &apdu);
    // Adds a received chain to the command; false (and the status word) when the chain is refused.
    bool joinChain(CommandApdu &apdu, std::uint16_t *sw);
    Bytes answer(Response response, const CommandApdu &apdu);
    Bytes partOfPending(std::size_t most);
    bool pinMatches(const Bytes &referenceData) const;

    PivDataModel m_dataModel;
    std::string m_pin;
    std::map<std::uint8_t, std::unique_ptr<PivKey>> m_keys;
    std::map<std::uint8_t, Corruption> m_corruptions;

    int m_pinTries = kPinTries;
    bool m_selected = false;
    bool m_pinVerified = false;
    bool m_signatureAllowed = false;   // the PIN was verified since the 9C key was last used
    bool m_chainOpen = false;
    CommandApdu m_chain;               // header and data of the chain received so far
    Bytes m_pending;                   // response data waiting for GET RESPONSE
};

}  // namespace pivcard
