#pragma once
// The origins the native host serves: any https origin, and http on 127.0.0.1 or localhost with
// an explicit port (local development). An origin is scheme, host and port only: no path,
// query, fragment or user information.

#include <string>

namespace orvane::nativehost {

bool isAllowedOrigin(const std::string &origin);

}  // namespace orvane::nativehost
