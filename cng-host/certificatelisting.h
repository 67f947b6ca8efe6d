#pragma once
// The certificate listing: the store's certificates with keys, filtered for signing use,
// described and sorted.

#include "certificaterecord.h"
#include "keystore.h"

#include <ctime>
#include <string_view>

namespace orvane::cnghost {

ListResult listCertificates(KeyStore &store, std::time_t now);

// A provider or container text that looks like a smart card or USB token.
bool isSmartcardLike(std::string_view providerName, std::string_view containerName);

// Smart-card-like records first, then by subject bytes; equal keys keep their order.
void sortForListing(std::vector<CertificateRecord> &records);

}  // namespace orvane::cnghost
