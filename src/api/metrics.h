// GET /metrics: the server's figures in the Prometheus text exposition
// format (version 0.0.4), and the per-route request counting behind them.
//
// Requests are counted by route ("METHOD /path", or "unmatched") and
// status code, and timed from the start of their answer to the response
// being ready (not its sending), in a histogram of fixed buckets. Counting
// is relaxed atomic adds, a few per request: it costs the hot paths nothing
// measurable. The rest comes from the layers that hold it: bytes and
// connections and the body budget from the transport, the time spent
// waiting for the database lock, chunk uploads by outcome, the status
// counts, the start time and the version. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvra {

// The routes counted apart; `route` indexes them, and RouteSlots - 1 is
// "unmatched".
inline constexpr int RouteSlots = 16;

void CountRequest(int route, int status, int64_t nanoseconds);
// Names a route slot ("GET /api/status.php").
void NameRouteSlot(int route, std::string_view name);

// The whole exposition.
std::string MetricsText();

}  // namespace kelvra
