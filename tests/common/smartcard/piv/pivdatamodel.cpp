#include "pivdatamodel.h"

#include <string>

namespace pivcard {

namespace {

constexpr std::uint8_t kPinUsagePivPin = 0x40;   // the application PIN satisfies access rules

Bytes container(std::initializer_list<Bytes> members) { return encodeTlv(0x53, concat(members)); }

Bytes errorDetectionCode() { return encodeTlv(0xfe, {}); }

// A FASC-N of 40 characters, each four BCD bits (least significant first) and an odd parity
// bit, packed into 25 bytes; the last character is the longitudinal redundancy check.
Bytes fascN(const std::string &digits)
{
    constexpr std::uint8_t kStart = 0xb, kSeparator = 0xd, kEnd = 0xf;
    std::vector<std::uint8_t> characters = {kStart};
    const std::size_t fields[] = {4, 4, 6, 1, 1};   // agency, system, credential, series, issue
    std::size_t at = 0;
    for (const std::size_t width : fields) {
        for (std::size_t i = 0; i < width; ++i)
            characters.push_back(std::uint8_t(digits[at++] - '0'));
        characters.push_back(kSeparator);
    }
    while (at < digits.size())   // person identifier, organisational category and identifier, association
        characters.push_back(std::uint8_t(digits[at++] - '0'));
    characters.push_back(kEnd);
    std::uint8_t check = 0;
    for (const std::uint8_t c : characters)
        check ^= c;
    characters.push_back(check);

    Bytes packed(25, 0);
    std::size_t bit = 0;
    const auto put = [&](bool one) {
        if (one)
            packed[bit / 8] |= std::uint8_t(0x80 >> (bit % 8));
        ++bit;
    };
    for (const std::uint8_t c : characters) {
        int ones = 0;
        for (int i = 0; i < 4; ++i) {
            const bool one = (c >> i) & 1;
            ones += one;
            put(one);
        }
        put(ones % 2 == 0);
    }
    return packed;
}

}  // namespace

Bytes pivAid() { return {0xa0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00}; }

Bytes pivPix() { return {0x00, 0x00, 0x10, 0x00, 0x01, 0x00}; }

PivDataModel::PivDataModel(const Bytes &serial, const Bytes &authenticationCertificate,
                           const Bytes &signatureCertificate)
{
    m_objects[tag::kDiscovery] =
        encodeTlv(tag::kDiscovery, concat({encodeTlv(0x4f, pivAid()), encodeTlv(0x5f2f, {kPinUsagePivPin, 0x00})}));

    // Card identifier: the GSC registered identifier, a manufacturer and card type, then 14
    // bytes of the serial.
    Bytes cardIdentifier = {0xa0, 0x00, 0x00, 0x01, 0x16, 0xff, 0x02};
    for (std::size_t i = 0; i < 14; ++i)
        cardIdentifier.push_back(i < serial.size() ? serial[i] : 0);
    m_objects[tag::kCardCapabilityContainer] = container({
        encodeTlv(0xf0, cardIdentifier),
        encodeTlv(0xf1, {0x21}),   // capability container version
        encodeTlv(0xf2, {0x21}),   // capability grammar version
        encodeTlv(0xf3, {}),       // applications CardURL
        encodeTlv(0xf4, {0x00}),   // no PKCS#15
        encodeTlv(0xf5, {0x10}),   // registered data model
        encodeTlv(0xf6, {}),       // access control rule table
        encodeTlv(0xf7, {}), encodeTlv(0xfa, {}), encodeTlv(0xfb, {}), encodeTlv(0xfc, {}), encodeTlv(0xfd, {}),
        errorDetectionCode(),
    });

    const std::string expiry = "20351231";
    m_objects[tag::kChuid] = container({
        encodeTlv(0x30, fascN("9999" "9999" "999999" "1" "1" "0000000001" "1" "9999" "1")),
        encodeTlv(0x34, serial),
        encodeTlv(0x35, Bytes(expiry.begin(), expiry.end())),
        encodeTlv(0x3e, {}),   // issuer signature: none on a test card
        errorDetectionCode(),
    });

    // No retired keys on this card.
    m_objects[tag::kKeyHistory] = container({encodeTlv(0xc1, {0x00}), encodeTlv(0xc2, {0x00}), errorDetectionCode()});

    const auto certificate = [](const Bytes &der) {
        return container({encodeTlv(0x70, der), encodeTlv(0x71, {0x00}), errorDetectionCode()});   // 71: not compressed
    };
    if (!authenticationCertificate.empty())
        m_objects[tag::kAuthenticationCertificate] = certificate(authenticationCertificate);
    if (!signatureCertificate.empty())
        m_objects[tag::kSignatureCertificate] = certificate(signatureCertificate);
}

std::optional<Bytes> PivDataModel::object(std::uint32_t tag) const
{
    const auto found = m_objects.find(tag);
    if (found == m_objects.end())
        return std::nullopt;
    return found->second;
}

}  // namespace pivcard
