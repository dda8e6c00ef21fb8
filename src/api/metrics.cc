/*
 * Keeps per-route request counts and duration histograms in fixed arrays of relaxed atomics
 * indexed by route slot, and renders them as Prometheus text together with figures read from the
 * transport, chunk uploads, database lock waits and status counts. NameRouteSlot names slots under
 * a mutex, while CountRequest touches only atomics and never blocks. MetricsText copies the names
 * under the lock and then reads the counters without it, so one exposition may mix slightly
 * different moments. Slots with no name produce no lines.
 */
#include "api/metrics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "chunkstore/chunk_store.h"
#include "common/process_state.h"
#include "db/relay_db.h"
#include "http/transport_stats.h"
#include "status/status_counts.h"

namespace kelvra {

namespace {

// Upper bounds of the duration buckets, in seconds.
constexpr std::array<double, 12> Buckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                            0.05,   0.1,   0.25,   0.5,   1.0,  5.0};
// StatusIndex maps these codes to 0..2 and any other code to -1, which CountRequest drops.
constexpr int Statuses[] = {200, 401, 404};

// Each in_bucket counter holds only the requests above the previous bound and at or below its own
// bound. RouteFamilies adds them up to produce the cumulative counts the format expects.
struct RouteFigures {
  std::atomic<uint64_t> by_status[3] = {};
  std::atomic<uint64_t> in_bucket[Buckets.size() + 1] = {};  // the last: above every bound
  std::atomic<uint64_t> total_ns{0};
};

// The arrays are static and so start at zero, and they are indexed by route slot.
RouteFigures Figures[RouteSlots];
std::mutex NamesLock;
std::string Names[RouteSlots];  // guarded by NamesLock

int StatusIndex(int status) {
  for (int i = 0; i < 3; ++i) {
    if (Statuses[i] == status) return i;
  }
  return -1;
}

void Line(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Output longer than the 511 bytes the buffer can hold is cut there, because vsnprintf reports the
// full length it needed (600 gives 511 appended). The newline is always added.
void Line(std::string& out, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n > 0) out.append(buffer, static_cast<size_t>(std::min<int>(n, sizeof(buffer) - 1)));
  out.push_back('\n');
}

void Family(std::string& out, const char* name, const char* type, const char* help) {
  Line(out, "# HELP %s %s", name, help);
  Line(out, "# TYPE %s %s", name, type);
}

uint64_t Relaxed(const std::atomic<uint64_t>& value) {
  return value.load(std::memory_order_relaxed);
}

void RouteFamilies(std::string& out) {
  // Copying the names first means the formatting below runs without holding NamesLock, so
  // NameRouteSlot never waits on a render.
  std::string names[RouteSlots];
  {
    std::lock_guard<std::mutex> hold(NamesLock);
    for (int i = 0; i < RouteSlots; ++i) names[i] = Names[i];
  }
  Family(out, "kelvra_requests_total", "counter", "Requests answered, by route and status code.");
  for (int r = 0; r < RouteSlots; ++r) {
    // An unnamed slot has an empty name, and the loop condition skips it.
    for (int s = 0; s < 3 && !names[r].empty(); ++s) {
      Line(out, "kelvra_requests_total{route=\"%s\",status=\"%d\"} %llu", names[r].c_str(),
           Statuses[s], static_cast<unsigned long long>(Relaxed(Figures[r].by_status[s])));
    }
  }
  Family(out, "kelvra_request_duration_seconds", "histogram",
         "Time from the start of a request's answer to its response being ready, by route.");
  for (int r = 0; r < RouteSlots; ++r) {
    if (names[r].empty()) continue;
    const char* route = names[r].c_str();
    uint64_t count = 0;
    // The running sum makes the buckets cumulative: raw counts 3, 0, 2 print as le 0.0005 → 3, le
    // 0.001 → 3, le 0.0025 → 5.
    for (size_t b = 0; b < Buckets.size(); ++b) {
      count += Relaxed(Figures[r].in_bucket[b]);
      Line(out, "kelvra_request_duration_seconds_bucket{route=\"%s\",le=\"%g\"} %llu", route,
           Buckets[b], static_cast<unsigned long long>(count));
    }
    // The +Inf line adds the overflow bucket, so it equals every counted request, and _count
    // reuses that same total.
    count += Relaxed(Figures[r].in_bucket[Buckets.size()]);
    Line(out, "kelvra_request_duration_seconds_bucket{route=\"%s\",le=\"+Inf\"} %llu", route,
         static_cast<unsigned long long>(count));
    // total_ns is kept in nanoseconds and divided by 1e9 here, because the format wants seconds.
    Line(out, "kelvra_request_duration_seconds_sum{route=\"%s\"} %.9f", route,
         static_cast<double>(Relaxed(Figures[r].total_ns)) / 1e9);
    Line(out, "kelvra_request_duration_seconds_count{route=\"%s\"} %llu", route,
         static_cast<unsigned long long>(count));
  }
}

void Simple(std::string& out, const char* name, const char* type, const char* help,
            unsigned long long value) {
  Family(out, name, type, help);
  Line(out, "%s %llu", name, value);
}

void TransportFamilies(std::string& out) {
  TransportStats t = ReadTransportStats();
  Simple(out, "kelvra_received_bytes_total", "counter", "Bytes received from clients.",
         t.bytes_received);
  Simple(out, "kelvra_sent_bytes_total", "counter", "Bytes sent to clients.", t.bytes_sent);
  Simple(out, "kelvra_open_connections", "gauge", "Client connections open now.",
         t.open_connections);
  Simple(out, "kelvra_body_budget_in_use_bytes", "gauge",
         "Bytes of the request body budget reserved now.", t.body_budget_in_use);
}

void UploadFamily(std::string& out) {
  Family(out, "kelvra_chunk_uploads_total", "counter", "Chunk uploads, by outcome.");
  struct {
    UploadOutcome outcome;
    const char* name;
  } outcomes[] = {{UploadOutcome::Ok, "ok"},
                  {UploadOutcome::Invalid, "invalid"},
                  {UploadOutcome::SizeMismatch, "size_mismatch"},
                  {UploadOutcome::HashMismatch, "hash_mismatch"},
                  {UploadOutcome::Io, "io"}};
  for (const auto& o : outcomes) {
    Line(out, "kelvra_chunk_uploads_total{outcome=\"%s\"} %llu", o.name,
         static_cast<unsigned long long>(UploadOutcomeCount(o.outcome)));
  }
}

void StoreFamilies(std::string& out) {
  StatusCounts counts = ReadStatusCounts();
  Simple(out, "kelvra_accounts", "gauge", "Registered accounts.",
         static_cast<unsigned long long>(counts.users));
  Simple(out, "kelvra_live_files", "gauge", "Files that are not deleted, over all accounts.",
         static_cast<unsigned long long>(counts.files));
  Simple(out, "kelvra_chunks", "gauge", "Distinct chunks stored.",
         static_cast<unsigned long long>(counts.chunks));
  Simple(out, "kelvra_chunk_bytes", "gauge", "Bytes of the distinct chunks stored.",
         static_cast<unsigned long long>(counts.chunk_bytes));
}

}  // namespace

void NameRouteSlot(int route, std::string_view name) {
  // Out-of-range slots are ignored rather than indexed.
  if (route < 0 || route >= RouteSlots) return;
  std::lock_guard<std::mutex> hold(NamesLock);
  Names[route] = std::string(name);
}

void CountRequest(int route, int status, int64_t nanoseconds) {
  int s = StatusIndex(status);
  // A request with an uncounted status or an invalid slot is neither counted nor timed.
  if (route < 0 || route >= RouteSlots || s < 0) return;
  RouteFigures& f = Figures[route];
  f.by_status[s].fetch_add(1, std::memory_order_relaxed);
  double seconds = static_cast<double>(nanoseconds) / 1e9;
  size_t b = 0;
  while (b < Buckets.size() && seconds > Buckets[b]) ++b;
  f.in_bucket[b].fetch_add(1, std::memory_order_relaxed);
  f.total_ns.fetch_add(static_cast<uint64_t>(nanoseconds), std::memory_order_relaxed);
}

std::string MetricsText() {
  std::string out;
  // Reserving only sets capacity, which spares repeated growth while the lines are appended.
  out.reserve(16384);
  RouteFamilies(out);
  TransportFamilies(out);
  UploadFamily(out);
  Family(out, "kelvra_db_lock_wait_seconds_total", "counter",
         "Time requests spent waiting for the database lock.");
  // The lock wait is read in nanoseconds and printed in seconds with nine decimals.
  Line(out, "kelvra_db_lock_wait_seconds_total %.9f", static_cast<double>(DbLockWaitNanos()) / 1e9);
  StoreFamilies(out);
  Family(out, "process_start_time_seconds", "gauge", "When the server started, in Unix time.");
  // StartWallMillis is in milliseconds, so dividing by 1e3 gives Unix seconds with millisecond
  // precision.
  Line(out, "process_start_time_seconds %.3f", static_cast<double>(StartWallMillis) / 1e3);
  Family(out, "kelvra_build_info", "gauge", "The server's version, as a label.");
  Line(out, "kelvra_build_info{version=\"%s\"} 1", ServerVersion);
  return out;
}

}  // namespace kelvra
