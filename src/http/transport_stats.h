// What the transport has done and holds, for the metrics: open
// connections, the body budget in use, and the bytes received and sent
// since start. Relaxed counters, read from any thread; the figures of one
// reading may be of slightly different moments.
#pragma once

#include <cstdint>

namespace kelvra {

struct TransportStats {
  uint64_t open_connections = 0;
  uint64_t body_budget_in_use = 0;
  uint64_t bytes_received = 0;
  uint64_t bytes_sent = 0;
};

TransportStats ReadTransportStats();

}  // namespace kelvra
