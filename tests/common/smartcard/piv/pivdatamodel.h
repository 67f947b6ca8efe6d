#pragma once
// The data objects of the virtual PIV card, as GET DATA returns them (the whole BER-TLV with
// its outer tag): the discovery object, the card capability container, the card holder unique
// identifier, the key history object and the certificates of the keys the card holds. Built
// once from the card's serial and certificates; read-only afterwards.

#include "bertlv.h"

#include <map>
#include <optional>

namespace pivcard {

namespace tag {
constexpr std::uint32_t kDiscovery = 0x7e;
constexpr std::uint32_t kCardCapabilityContainer = 0x5fc107;
constexpr std::uint32_t kChuid = 0x5fc102;
constexpr std::uint32_t kKeyHistory = 0x5fc10c;
constexpr std::uint32_t kAuthenticationCertificate = 0x5fc105;   // key 9A
constexpr std::uint32_t kSignatureCertificate = 0x5fc10a;        // key 9C
}  // namespace tag

// The PIV card application's AID, and the part after the registered identifier.
Bytes pivAid();
Bytes pivPix();

class PivDataModel {
public:
    // `serial`: 16 bytes, the card's GUID. Certificates are DER; an empty one is left out.
    PivDataModel(const Bytes &serial, const Bytes &authenticationCertificate, const Bytes &signatureCertificate);

    std::optional<Bytes> object(std::uint32_t tag) const;

private:
    std::map<std::uint32_t, Bytes> m_objects;
};

}  // namespace pivcard
