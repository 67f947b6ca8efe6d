#pragma once
// Deployment constants of the service this build talks to. Placeholders of our own domain
// until the service's real origins are fixed; every origin decision reads them from here.

namespace Deployment {

inline constexpr char kProductionOrigin[] = "https://sign.orvane.example";
inline constexpr char kPortalOrigin[] = "https://portal.orvane.example";
inline constexpr char kStagingOrigin[] = "https://staging.sign.orvane.example";
inline constexpr char kUpdateFeedHost[] = "updates.orvane.example";
inline constexpr char kOrganisationDomain[] = "orvane.example";

inline constexpr char kLocalOriginLocalhost[] = "http://localhost:8000";
inline constexpr char kLocalOrigin127[] = "http://127.0.0.1:8000";

inline constexpr char kOrganisationName[] = "Quorvent";
inline constexpr char kApplicationName[] = "Orvane Sign";
inline constexpr char kApplicationVersion[] = "0.2.5";

}  // namespace Deployment
