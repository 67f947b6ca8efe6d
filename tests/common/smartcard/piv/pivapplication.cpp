/*
 * Simulates a PIV card application, one command at a time. process optionally corrupts the raw
 * bytes for the command's INS, then parses them and checks the class byte. joinChain merges
 * chained parts, and dispatch runs SELECT, GET DATA, VERIFY, GENERAL AUTHENTICATE or GET RESPONSE.
 * answer sends as much data as Le allows and keeps the rest in m_pending for GET RESPONSE. Shared
 * state: selection, PIN verification with its try counter, the one-shot signature permission, the
 * open chain, and pending response bytes.
 */
#include "pivapplication.h"

#include "statuswords.h"

#include <algorithm>

namespace pivcard {

namespace {

constexpr std::uint8_t kInsSelect = 0xa4;
constexpr std::uint8_t kInsGetData = 0xcb;
constexpr std::uint8_t kInsVerify = 0x20;
constexpr std::uint8_t kInsGetResponse = 0xc0;
// The PIN key reference that VERIFY expects in P2.
constexpr std::uint8_t kPinReference = 0x80;
constexpr std::size_t kPinBlock = 8;
// Chained data above 4096 bytes in total is refused with kNotEnoughMemory.
constexpr std::size_t kMaxChain = 4096;
// SELECT accepts a prefix of the AID only if it is at least this many bytes long.
constexpr std::size_t kShortestAid = 5;

// The application property template answered to SELECT.
Bytes applicationPropertyTemplate()
{
    const std::string label = "Orvane virtual PIV";
    const Bytes rid = {0xa0, 0x00, 0x00, 0x03, 0x08};
    // Tag 61 holds the AID (4f), the authority (79 holding the RID), the label (50), and the
    // algorithm list (ac) with the RSA-2048 and P-256 identifiers.
    return encodeTlv(0x61, concat({
                               encodeTlv(0x4f, pivPix()),
                               encodeTlv(0x79, encodeTlv(0x4f, rid)),
                               encodeTlv(0x50, Bytes(label.begin(), label.end())),
                               encodeTlv(0xac, concat({encodeTlv(0x80, {PivKey::kRsa2048}),
                                                       encodeTlv(0x80, {PivKey::kEccP256}),
                                                       encodeTlv(0x06, {0x00})})),
                           }));
}

// A PIN block: 6 to 8 ASCII digits, padded with FF to 8 bytes.
bool wellFormedPin(const Bytes &block)
{
    // Counts the leading digits, then requires at least six of them and only FF after them. Six
    // digits followed by FF FF passes; 12345 followed by a letter fails. The caller checks the
    // 8-byte size first.
    std::size_t digits = 0;
    while (digits < block.size() && block[digits] >= '0' && block[digits] <= '9')
        ++digits;
    if (digits < 6)
        return false;
    return std::all_of(block.begin() + long(digits), block.end(), [](std::uint8_t b) { return b == 0xff; });
}

const Tlv *findTlv(const std::vector<Tlv> &tlvs, std::uint32_t tag)
{
    // Returns the first TLV with the tag, or nullptr. The pointer is only good while the vector
    // lives.
    const auto found = std::find_if(tlvs.begin(), tlvs.end(), [tag](const Tlv &tlv) { return tlv.tag == tag; });
    return found == tlvs.end() ? nullptr : &*found;
}

}  // namespace

PivApplication::PivApplication(PivDataModel dataModel, std::string pin,
                               std::map<std::uint8_t, std::unique_ptr<PivKey>> keys)
    : m_dataModel(std::move(dataModel)), m_pin(std::move(pin)), m_keys(std::move(keys))
{
}

// Clears session state only. m_pinTries and the corruptions survive, so a blocked PIN stays
// blocked across resets.
void PivApplication::reset()
{
    m_selected = false;
    m_pinVerified = false;
    m_signatureAllowed = false;
    m_chainOpen = false;
    m_chain = CommandApdu();
    m_pending.clear();
}

Bytes PivApplication::process(Bytes command)
{
    if (command.size() >= 2) {
        // Corruptions are looked up by the INS byte. ChangeFirstDataByte only acts when the
        // command is longer than 5 bytes, because byte 5 is the first byte after the header and a
        // short Lc.
        const auto corruption = m_corruptions.find(command[1]);
        if (corruption != m_corruptions.end() && corruption->second == Corruption::DropLastByte)
            command.pop_back();
        else if (corruption != m_corruptions.end() && corruption->second == Corruption::ChangeFirstDataByte
                 && command.size() > 5)
            command[5] ^= 0x5a;
    }
    std::optional<CommandApdu> apdu = CommandApdu::parse(command);
    // An unparseable command drops any open chain and any pending data. It is answered with a
    // default APDU, which has no Le, so only the status word goes out.
    if (!apdu) {
        m_chainOpen = false;
        m_pending.clear();
        return answer({{}, sw::kWrongLength}, CommandApdu());
    }
    // Any command other than GET RESPONSE throws away response bytes that were never fetched.
    if (apdu->ins != kInsGetResponse)
        m_pending.clear();
    if ((apdu->cla & 0x0c) != 0)
        return answer({{}, sw::kSecureMessagingNotSupported}, *apdu);
    // Together with the secure-messaging check, only CLA 00 and 10 get past here.
    if ((apdu->cla & ~0x10) != 0)
        return answer({{}, sw::kClaNotSupported}, *apdu);
    std::uint16_t chainStatus = sw::kSuccess;
    // Each non-final chained part is answered with just a status: 9000 when joined, or the chain
    // error. Only the last part reaches dispatch.
    if (!joinChain(*apdu, &chainStatus) || apdu->chained())
        return answer({{}, chainStatus}, *apdu);
    return answer(dispatch(*apdu), *apdu);
}

bool PivApplication::joinChain(CommandApdu &apdu, std::uint16_t *sw)
{
    // While a chain is open, a command with a different INS, P1 or P2 aborts the chain.
    if (m_chainOpen && (apdu.ins != m_chain.ins || apdu.p1 != m_chain.p1 || apdu.p2 != m_chain.p2)) {
        m_chainOpen = false;
        *sw = sw::kLastCommandOfChainExpected;
        return false;
    }
    // Only GENERAL AUTHENTICATE may use chaining.
    if (apdu.chained() && apdu.ins != kInsGeneralAuthenticate) {
        *sw = sw::kChainingNotSupported;
        return false;
    }
    if (m_chainOpen) {
        if (m_chain.data.size() + apdu.data.size() > kMaxChain) {
            m_chainOpen = false;
            *sw = sw::kNotEnoughMemory;
            return false;
        }
        m_chain.data.insert(m_chain.data.end(), apdu.data.begin(), apdu.data.end());
        if (!apdu.chained()) {
            // The final part carries the whole chain's data into dispatch.
            apdu.data = std::move(m_chain.data);
            m_chainOpen = false;
        }
        return true;
    }
    if (apdu.chained()) {
        // The first chained part is copied, data included, as the chain's start.
        m_chain = apdu;
        m_chainOpen = true;
    }
    return true;
}

PivApplication::Response PivApplication::dispatch(const CommandApdu &apdu)
{
    if (apdu.ins == kInsSelect)
        return select(apdu);
    if (apdu.ins == kInsGetResponse)
        return getResponse(apdu);
    // Until a SELECT succeeds, everything other than SELECT and GET RESPONSE is refused.
    if (!m_selected)
        return {{}, sw::kInsNotSupported};
    switch (apdu.ins) {
    case kInsGetData:
        return getData(apdu);
    case kInsVerify:
        return verify(apdu);
    case kInsGeneralAuthenticate:
        return generalAuthenticate(apdu);
    default:
        return {{}, sw::kInsNotSupported};
    }
}

PivApplication::Response PivApplication::select(const CommandApdu &apdu)
{
    // P1 04 selects by AID. P2 0c asks for no response data.
    if (apdu.p1 != 0x04 || (apdu.p2 != 0x00 && apdu.p2 != 0x0c))
        return {{}, sw::kIncorrectP1P2};
    const Bytes aid = pivAid();
    // The data must be a leading part of pivAid(), from kShortestAid bytes up to the full AID.
    if (apdu.data.size() < kShortestAid || apdu.data.size() > aid.size()
        || !std::equal(apdu.data.begin(), apdu.data.end(), aid.begin()))
        return {{}, sw::kNotFound};
    m_selected = true;
    return {apdu.p2 == 0x0c ? Bytes() : applicationPropertyTemplate(), sw::kSuccess};
}

PivApplication::Response PivApplication::getData(const CommandApdu &apdu) const
{
    if (apdu.p1 != 0x3f || apdu.p2 != 0xff)
        return {{}, sw::kIncorrectP1P2};
    const std::optional<std::vector<Tlv>> tlvs = parseTlvs(apdu.data);
    // The data must be exactly one 5c TLV holding one to three bytes of object tag.
    if (!tlvs || tlvs->size() != 1 || tlvs->front().tag != 0x5c || tlvs->front().value.empty()
        || tlvs->front().value.size() > 3)
        return {{}, sw::kIncorrectData};
    std::uint32_t tag = 0;
    // For example, 5c value 5f c1 05 gives tag 0x5fc105.
    for (const std::uint8_t b : tlvs->front().value)
        tag = (tag << 8) | b;
    std::optional<Bytes> object = m_dataModel.object(tag);
    if (!object)
        return {{}, sw::kNotFound};
    return {std::move(*object), sw::kSuccess};
}

bool PivApplication::pinMatches(const Bytes &referenceData) const
{
    Bytes expected(m_pin.begin(), m_pin.end());
    // The stored PIN is padded with FF to the 8-byte block, the same form that wellFormedPin
    // accepts.
    expected.resize(kPinBlock, 0xff);
    return referenceData == expected;
}

PivApplication::Response PivApplication::verify(const CommandApdu &apdu)
{
    if (apdu.p1 != 0x00 && apdu.p1 != 0xff)
        return {{}, sw::kIncorrectP1P2};
    if (apdu.p2 != kPinReference)
        return {{}, sw::kReferenceNotFound};
    // P1 FF logs out. It takes no data and clears both verification flags.
    if (apdu.p1 == 0xff) {   // log out
        if (!apdu.data.empty())
            return {{}, sw::kWrongLength};
        m_pinVerified = false;
        m_signatureAllowed = false;
        return {{}, sw::kSuccess};
    }
    if (apdu.data.empty()) {   // the status: verified, or the tries left
        if (m_pinTries == 0)
            return {{}, sw::kAuthenticationMethodBlocked};
        // The low bits of kVerificationFailed carry the number of tries left.
        return {{}, m_pinVerified ? sw::kSuccess : std::uint16_t(sw::kVerificationFailed | m_pinTries)};
    }
    // The block size is checked first, then whether the PIN is blocked, then its format. A
    // malformed block does not cost a try.
    if (apdu.data.size() != kPinBlock)
        return {{}, sw::kWrongLength};
    if (m_pinTries == 0)
        return {{}, sw::kAuthenticationMethodBlocked};
    if (!wellFormedPin(apdu.data))
        return {{}, sw::kIncorrectData};
    if (!pinMatches(apdu.data)) {
        // A wrong PIN costs one try. When the count reaches zero, later VERIFY commands with data
        // answer kAuthenticationMethodBlocked.
        --m_pinTries;
        m_pinVerified = false;
        m_signatureAllowed = false;
        return {{}, std::uint16_t(sw::kVerificationFailed | m_pinTries)};
    }
    // A correct PIN restores the full try count.
    m_pinTries = kPinTries;
    m_pinVerified = true;
    m_signatureAllowed = true;
    return {{}, sw::kSuccess};
}

PivApplication::Response PivApplication::generalAuthenticate(const CommandApdu &apdu)
{
    // P2 names the key slot and P1 must match that key's algorithm.
    const auto key = m_keys.find(apdu.p2);
    if (key == m_keys.end())
        return {{}, sw::kReferenceNotFound};
    if (apdu.p1 != key->second->algorithm())
        return {{}, sw::kIncorrectP1P2};
    // 7C { 82 (empty: the response is asked for), 81 challenge }
    const std::optional<std::vector<Tlv>> outer = parseTlvs(apdu.data);
    if (!outer || outer->size() != 1 || outer->front().tag != 0x7c)
        return {{}, sw::kIncorrectData};
    const std::optional<std::vector<Tlv>> inner = parseTlvs(outer->front().value);
    const Tlv *response = inner ? findTlv(*inner, 0x82) : nullptr;
    const Tlv *challenge = inner ? findTlv(*inner, 0x81) : nullptr;
    // The inner template must hold exactly two TLVs: an empty 82 and an 81 with the challenge.
    if (response == nullptr || !response->value.empty() || challenge == nullptr || inner->size() != 2)
        return {{}, sw::kIncorrectData};

    // The signature slot needs a VERIFY before every use. The permission is cleared even when this
    // attempt is refused, while the other slots only need m_pinVerified.
    const bool signatureKey = apdu.p2 == kSignatureKey;
    const bool allowed = signatureKey ? m_pinVerified && m_signatureAllowed : m_pinVerified;
    if (signatureKey)
        m_signatureAllowed = false;
    if (!allowed)
        return {{}, sw::kSecurityStatusNotSatisfied};
    const std::optional<Bytes> result = key->second->authenticate(challenge->value);
    if (!result)
        return {{}, sw::kIncorrectData};
    // The result is wrapped as 7c { 82 result } before answer splits it by Le.
    return {encodeTlv(0x7c, encodeTlv(0x82, *result)), sw::kSuccess};
}

PivApplication::Response PivApplication::getResponse(const CommandApdu &apdu)
{
    if (apdu.p1 != 0x00 || apdu.p2 != 0x00)
        return {{}, sw::kIncorrectP1P2};
    // Asking for more when nothing is pending is refused.
    if (m_pending.empty())
        return {{}, sw::kConditionsNotSatisfied};
    // All pending bytes are handed back, and answer splits them again by this command's Le.
    return {std::move(m_pending), sw::kSuccess};
}

// Sends as much of a successful answer as the command's Le allows and keeps the rest for GET
// RESPONSE, announced with 61xx.
Bytes PivApplication::answer(Response response, const CommandApdu &apdu)
{
    // Replaces whatever was pending before with this response's data.
    m_pending = std::move(response.data);
    // Without Le nothing is sent, so all data stays pending.
    Bytes out = partOfPending(apdu.hasLe ? apdu.ne : 0);
    std::uint16_t sw = response.sw;
    if (!m_pending.empty())
        sw = std::uint16_t(sw::kMoreData | std::min<std::size_t>(m_pending.size(), 256) % 256);
    out.push_back(std::uint8_t(sw >> 8));
    out.push_back(std::uint8_t(sw));
    return out;
}

Bytes PivApplication::partOfPending(std::size_t most)
{
    // Takes up to most bytes from the front and removes them from m_pending.
    const std::size_t size = std::min(most, m_pending.size());
    Bytes part(m_pending.begin(), m_pending.begin() + long(size));
    m_pending.erase(m_pending.begin(), m_pending.begin() + long(size));
    return part;
}

}  // namespace pivcard
