/*
 * Builds the host's certificate list from a KeyStore. The store's certificates with keys are
 * parsed, kept only if they allow signing and are valid at `now`, given a SHA-256 thumbprint, and
 * sorted with smart-card-like records first. A store that cannot be opened gives a failed
 * ListResult with cng.open_my_store_failed and the store's text. Otherwise the result is ok, even
 * when nothing is listed.
 */
#include "certificatelisting.h"

#include "certificatedetails.h"
#include "sha2digest.h"

#include <algorithm>
#include <array>

namespace orvane::cnghost {

namespace {

using orvane::pkcs11::CertificateDetails;

// Only A–Z change; other bytes, including UTF-8 sequences, pass through unchanged.
std::string asciiLower(std::string text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return text;
}

std::optional<CertificateRecord> listedRecord(const StoredCertificate &stored, std::time_t now)
{
    const std::optional<CertificateDetails> details = CertificateDetails::fromDer(stored.der);
    // An unparsable certificate, one without signing use, or one outside its validity at `now` is
    // skipped, and the rest are still listed.
    if (!details || !details->allowsSigning() || !details->isValidAt(now))
        return std::nullopt;
    CertificateRecord record;
    record.thumbprintHex = Sha2Digest::hexOf(Sha2Algorithm::Sha256, stored.der.data(), stored.der.size());
    // Any thumbprint other than 64 characters, the hex length of a 32-byte SHA-256, drops the
    // record.
    if (record.thumbprintHex.size() != 64)
        return std::nullopt;
    record.subject = details->subject;
    record.issuer = details->issuer;
    record.providerName = stored.providerName;
    record.containerName = stored.containerName;
    record.keyAlgorithm = details->keyAlgorithm;
    record.keySpec = stored.keySpec;
    record.smartcardLike = isSmartcardLike(stored.providerName, stored.containerName);
    record.der = stored.der;
    return record;
}

}  // namespace

bool isSmartcardLike(std::string_view providerName, std::string_view containerName)
{
    static const std::array<std::string_view, 17> kWords = {
        "smart card", "smartcard", "minidriver", "token", "usb", "bit4", "bit4id", "idprime", "idemia",
        "oberthur", "athena", "safenet", "thales", "gemalto", "feitian", "signa", "mcard"};
    // Both texts are joined with a space and lower-cased, and each word matches as a substring
    // anywhere. For example, "SafeNet Key Storage" matches "safenet", and "Token" also matches
    // inside longer words.
    std::string joined(providerName);
    joined += ' ';
    joined += containerName;
    joined = asciiLower(std::move(joined));
    return std::any_of(kWords.begin(), kWords.end(),
                       [&joined](std::string_view word) { return joined.find(word) != std::string::npos; });
}

void sortForListing(std::vector<CertificateRecord> &records)
{
    std::stable_sort(records.begin(), records.end(), [](const CertificateRecord &a, const CertificateRecord &b) {
        // When the flags differ, returning a.smartcardLike puts the smart-card-like record first.
        if (a.smartcardLike != b.smartcardLike)
            return a.smartcardLike;
        // std::string compares as unsigned bytes, a prefix before the longer text.
        return a.subject < b.subject;
    });
}

ListResult listCertificates(KeyStore &store, std::time_t now)
{
    ListResult result;
    const StoreListing listing = store.certificatesWithKeys();
    if (!listing.opened) {
        result.errorCode = "cng.open_my_store_failed";
        result.errorMessage = listing.errorText;
        return result;
    }
    for (const StoredCertificate &stored : listing.certificates) {
        if (std::optional<CertificateRecord> record = listedRecord(stored, now))
            result.certificates.push_back(std::move(*record));
    }
    sortForListing(result.certificates);
    result.ok = true;
    return result;
}

}  // namespace orvane::cnghost
