// Wall-clock time stamps as the server stores and sends them.
//
// NowMillis: whole milliseconds since 1970-01-01T00:00:00Z (the clock's
// microseconds divided by 1000, truncated toward zero); used for every time
// column except sessions.expires and for "serverTime". NowSeconds: whole
// seconds since the epoch, the unit of sessions.expires. IsoUtcTime: such a
// stamp as people read it, in UTC ("2026-12-12T14:20:07Z"). Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace kelvra {

int64_t NowMillis();
int64_t NowSeconds();
std::string IsoUtcTime(int64_t millis);

}  // namespace kelvra
