#pragma once
// ORVANE_HAS_ASAN is 1 in a build with AddressSanitizer (scripts/test-sanitized.sh), else 0, for
// the few checks that cannot hold under it (locked-memory accounting, address-space limits).

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_HAS_ASAN 1
#endif
#endif
#ifndef ORVANE_HAS_ASAN
#define ORVANE_HAS_ASAN 0
#endif
