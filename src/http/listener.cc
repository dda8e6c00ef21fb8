#include "http/listener.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/process_state.h"
#include "http/http_request.h"
#include "http/limits.h"
#include "http/transport_stats.h"
#include "http/worker_pool.h"
#include "platform/net.h"
#include "platform/process.h"

namespace kelvra {

namespace {

// Reads of one connection per readiness event, so one fast upload cannot
// starve the others.
constexpr int ReadsPerTurn = 16;
constexpr int ExpiryScanMs = 250;
constexpr int ResourceRetryMs = 100;
// Descriptors kept free for the database, log and chunk files.
constexpr uint64_t SpareDescriptors = 64;
// How long a worker keeps writing a reply the client takes only bit by bit
// before the event loop takes over the rest.
constexpr int WorkerWriteWaitMs = 200;
constexpr std::string_view ContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// Where a connection stands while its request is read.
enum class Stage {
  Head,     // reading the head
  Judging,  // the head is with a worker; nothing is read meanwhile
  Parked,   // judged, waiting for a share of the body budget, unread
  Body,     // reading the body
};

struct Pending {
  uint64_t id = 0;  // tells a connection from a later one on the same socket
  RequestReader reader;
  std::string peer;
  int64_t accepted_ms = 0;
  int64_t last_byte_ms = 0;
  int64_t body_start_ms = 0;
  uint64_t reserved = 0;  // of the body budget
  uint64_t limit = 0;     // the route's body limit, once judged
  uint64_t ticket = 0;    // the judgement, for the router
  Stage stage = Stage::Head;
  bool registered = false;  // known to the poller
  uint32_t served = 0;      // requests answered before on this connection
  bool counted = true;      // in RequestCount (a kept one: once a byte came)
};

// What a kept connection takes from one request to the next.
struct Carry {
  bool keep = false;     // its reply says keep-alive: the loop takes it back
  uint32_t served = 0;   // requests answered on it, this one included
  std::string leftover;  // bytes after this request: the next one's start
  std::string peer;
};

// A kept connection whose reply went out whole, to wait for its next
// request. `registered`: the socket is known to the poller.
struct Kept {
  platform::Socket socket;
  Carry carry;
  bool registered;
};

struct Job {
  bool judge = false;  // judge the head; else answer the complete request
  platform::Socket socket = platform::InvalidSocket;
  uint64_t id = 0;
  HttpRequest request;
  BodyFraming framing;
  uint64_t ticket = 0;
  std::string peer;
  uint64_t reserved = 0;
  Carry carry;
};

// A reply whose client reads slower than the worker could wait for, or one
// the loop sends itself. `linger`: the request's body was not read, so the
// connection is closed gently afterwards (see Linger).
struct Writing {
  ResponseWriter writer;
  int64_t last_progress_ms = 0;
  int64_t deadline_ms = 0;
  bool linger = false;
  Carry carry;
};

struct Handoff {
  platform::Socket socket;
  ResponseWriter writer;
  int64_t started_ms;
  int64_t not_before_ms;  // a delayed reply: not written before then
  Carry carry;
};

// A reply held back until its time (Response::delay_ms), unwritten.
struct Delayed {
  platform::Socket socket;
  ResponseWriter writer;
  int64_t started_ms;
  Carry carry;
};

struct Verdict {
  platform::Socket socket;
  uint64_t id;
  HeadVerdict verdict;
};

// For the metrics (http/transport_stats.h).
std::atomic<uint64_t> OpenConnections{0};
std::atomic<uint64_t> BudgetInUse{0};
std::atomic<uint64_t> BytesReceived{0};

// The body budget: BodyBudgetBytes in all, at most BodyBudgetPerPeerBytes
// for the connections of one client address. Any thread.
class BodyBudget {
 public:
  enum class Grant { Granted, PeerFull, BudgetFull };

  Grant Reserve(const std::string& peer, uint64_t bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    if (used_ + bytes > BodyBudgetBytes) return Grant::BudgetFull;
    uint64_t& mine = by_peer_[peer];
    if (mine + bytes > BodyBudgetPerPeerBytes) {
      if (mine == 0) by_peer_.erase(peer);
      return Grant::PeerFull;
    }
    used_ += bytes;
    mine += bytes;
    BudgetInUse.store(used_, std::memory_order_relaxed);
    return Grant::Granted;
  }
  void Release(const std::string& peer, uint64_t bytes) {
    if (bytes == 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    used_ -= bytes;
    BudgetInUse.store(used_, std::memory_order_relaxed);
    auto it = by_peer_.find(peer);
    if (it != by_peer_.end() && (it->second -= bytes) == 0) by_peer_.erase(it);
  }

 private:
  std::mutex lock_;
  uint64_t used_ = 0;                                  // guarded by lock_
  std::unordered_map<std::string, uint64_t> by_peer_;  // guarded by lock_
};

class ConnectionLoop {
 public:
  ConnectionLoop(platform::Socket listener, size_t max_connections, RequestHandler& handler)
      : listener_(listener),
        max_connections_(max_connections),
        handler_(handler),
        buffer_(BodyReadPiece),
        pool_(MaxWorkers, [this](Job& job) { RunJob(job); }),
        quick_pool_(QuickWorkers, [this](Job& job) { RunJob(job); }),
        costly_pool_(CostlyWorkers(), [this](Job& job) { RunJob(job); }) {}

  void Run();
  void Wake() { poller_.Wake(); }

 private:
  using Iterator = std::unordered_map<platform::Socket, Pending>::iterator;
  using WritingIterator = std::unordered_map<platform::Socket, Writing>::iterator;

  bool AcceptReady(int64_t now);
  void HandleEvent(const platform::Poller::Event& e, int64_t now);
  void ReadAvailable(platform::Socket s, int64_t now);
  void Advance(Iterator it, RequestReader::Step step);
  void ResumeKept(int64_t now);
  void Resume(Kept kept, int64_t now);
  Iterator IdlestKept();
  bool CloseIdleKept();
  void KeepOrClose(platform::Socket s, Carry carry);
  void Judge(Iterator it);
  void TakeVerdicts(int64_t now);
  void Decide(Iterator it, HeadVerdict verdict, int64_t now);
  void Park(Iterator it);
  void ResumeParked(int64_t now);
  void BeginBody(Iterator it, int64_t now);
  void EvictSlowestBody(int64_t now);
  void Close(Iterator it);
  void Dispatch(Iterator it);
  void Submit(Job& job, RequestWeight weight);
  void RunJob(Job& job);
  void JudgeOnWorker(Job& job);
  void ServeOnWorker(Job& job);
  bool AnswerHere(Job& job);
  void HandOff(platform::Socket s, ResponseWriter writer, int64_t started_ms, Carry carry,
               int64_t not_before_ms = 0);
  void TakeHandoffs(int64_t now);
  void ReleaseDelayed(int64_t now);
  void StartWriting(platform::Socket s, Writing w, bool registered);
  void WriteAvailable(platform::Socket s, int64_t now);
  void FinishWriting(WritingIterator it, bool done);
  void Linger(platform::Socket s, int64_t now);
  void DrainLingering(platform::Socket s);
  void EndLingering(platform::Socket s);
  void Drop(platform::Socket s);
  void CloseConnection(platform::Socket s);
  void SetListening(bool on);
  void ExpireStale(int64_t now);
  int NextTimeout() const;

  const platform::Socket listener_;
  const size_t max_connections_;
  RequestHandler& handler_;
  platform::Poller poller_;
  std::vector<char> buffer_;
  // Owned by the loop thread.
  std::unordered_map<platform::Socket, Pending> pending_;
  std::unordered_map<platform::Socket, Writing> writing_;
  std::unordered_map<platform::Socket, int64_t> lingering_;  // until when
  std::multimap<int64_t, Delayed> delayed_;                  // by when due
  std::deque<std::pair<platform::Socket, uint64_t>> parked_;
  std::vector<Kept> resumable_;
  uint64_t next_id_ = 1;
  bool listening_ = true;
  int64_t resume_accept_ms_ = 0;
  int64_t last_scan_ms_ = 0;
  // Shared with the workers.
  std::atomic<size_t> open_{0};
  BodyBudget budget_;
  std::atomic<bool> waiting_for_capacity_{false};
  std::mutex handoff_lock_;
  std::vector<Handoff> handoffs_;  // guarded by handoff_lock_
  std::vector<Verdict> verdicts_;  // guarded by handoff_lock_
  std::vector<Kept> returned_;     // guarded by handoff_lock_
  WorkerPool<Job> pool_;           // requests that may wait on disk or network
  WorkerPool<Job> quick_pool_;     // requests of a few statements, judgements
  WorkerPool<Job> costly_pool_;    // requests that take a core for long
};

std::atomic<ConnectionLoop*> ActiveLoop{nullptr};

// Set once the accept thread no longer touches the listening socket.
std::mutex StoppedLock;
std::condition_variable StoppedSignal;
bool LoopStopped = false;  // guarded by StoppedLock

void MarkStopped() {
  std::lock_guard<std::mutex> hold(StoppedLock);
  LoopStopped = true;
  StoppedSignal.notify_all();
}

void ConnectionLoop::Run() {
  if (!poller_.ok() || !poller_.Add(listener_)) return;
  // Whatever ends the loop, the listener leaves the poller before anyone is
  // told that it may be closed.
  struct Unregister {
    ConnectionLoop* loop;
    ~Unregister() { loop->poller_.Remove(loop->listener_); }
  } unregister{this};
  while (!StopFlag.load()) {
    std::vector<platform::Poller::Event> events = poller_.Wait(NextTimeout());
    if (StopFlag.load()) return;
    int64_t now = platform::MonotonicMillis();
    TakeHandoffs(now);
    ReleaseDelayed(now);
    TakeVerdicts(now);
    for (const platform::Poller::Event& e : events) {
      if (e.socket == listener_) {
        if (!AcceptReady(now)) return;
        continue;
      }
      platform::Socket s = e.socket;
      // Memory runs out for one connection at a time: that connection fails,
      // never the process.
      try {
        HandleEvent(e, now);
      } catch (const std::bad_alloc&) {
        Drop(s);
      }
    }
    ResumeKept(now);
    ResumeParked(now);
    if (!listening_ && now >= resume_accept_ms_ &&
        (open_.load() < max_connections_ || IdlestKept() != pending_.end())) {
      SetListening(true);
    }
    ExpireStale(now);
  }
}

bool ConnectionLoop::AcceptReady(int64_t now) {
  // At the bound, a kept connection waiting idly gives its place up.
  while (open_.load() < max_connections_ || CloseIdleKept()) {
    platform::AcceptResult accepted = platform::AcceptConnection(listener_);
    if (accepted.status == platform::AcceptStatus::NoneWaiting) return true;
    if (accepted.status == platform::AcceptStatus::Failed) return false;
    if (accepted.status == platform::AcceptStatus::OutOfResources) {
      resume_accept_ms_ = now + ResourceRetryMs;
      SetListening(false);
      return true;
    }
    RequestCount.fetch_add(1);
    open_.fetch_add(1);
    OpenConnections.fetch_add(1, std::memory_order_relaxed);
    platform::Socket s = accepted.socket;
    try {
      Pending& p = pending_[s];
      p.id = next_id_++;
      p.peer = std::move(accepted.peer);
      p.accepted_ms = p.last_byte_ms = now;
      // The request often arrives with the connection: read it right away,
      // and watch the socket only when it has to wait for more.
      ReadAvailable(s, now);
    } catch (const std::bad_alloc&) {
      Drop(s);
    }
  }
  SetListening(false);
  return true;
}

void ConnectionLoop::HandleEvent(const platform::Poller::Event& e, int64_t now) {
  platform::Socket s = e.socket;
  if (writing_.count(s) != 0) return WriteAvailable(s, now);
  if (lingering_.count(s) != 0) return DrainLingering(s);
  Iterator it = pending_.find(s);
  if (it == pending_.end()) return;
  Stage stage = it->second.stage;
  if (stage == Stage::Judging || stage == Stage::Parked) {
    // Unread while it waits, but a client that hangs up is gone at once
    // (the poller would report the hang-up again and again).
    if (e.hangup) Close(it);
    return;
  }
  ReadAvailable(s, now);
}

void ConnectionLoop::ReadAvailable(platform::Socket s, int64_t now) {
  Iterator it = pending_.find(s);
  if (it == pending_.end()) return;
  Pending& p = it->second;
  if (p.stage != Stage::Head && p.stage != Stage::Body) return;
  for (int turn = 0; turn < ReadsPerTurn; ++turn) {
    platform::RecvResult r = platform::Receive(s, buffer_.data(), p.reader.NextReadSize());
    if (r.status == platform::RecvStatus::WouldBlock) break;
    if (r.status != platform::RecvStatus::Data) return Close(it);
    BytesReceived.fetch_add(r.bytes, std::memory_order_relaxed);
    p.last_byte_ms = now;
    if (!p.counted) {
      RequestCount.fetch_add(1);
      p.counted = true;
    }
    RequestReader::Step step = p.reader.Append(buffer_.data(), r.bytes);
    if (step != RequestReader::Step::NeedMore) return Advance(it, step);
  }
  // More is to come: from now on the poller says when.
  if (!p.registered) {
    p.registered = poller_.Add(s);
    if (!p.registered) Close(it);
  }
}

void ConnectionLoop::Advance(Iterator it, RequestReader::Step step) {
  if (step == RequestReader::Step::Abandon) return Close(it);
  if (step == RequestReader::Step::Complete) return Dispatch(it);
  if (step == RequestReader::Step::HeadRead) return Judge(it);
}

// Kept connections whose replies went out whole wait for their next
// request, which may have come already (pipelined) with the last one.
// Taken here, between events, rather than where the reply ended, so that a
// client pipelining many requests never deepens the loop's stack.
void ConnectionLoop::ResumeKept(int64_t now) {
  std::vector<Kept> taken;
  taken.swap(resumable_);
  for (Kept& kept : taken) {
    platform::Socket s = kept.socket;
    try {
      Resume(std::move(kept), now);
    } catch (const std::bad_alloc&) {
      Drop(s);
    }
  }
}

void ConnectionLoop::Resume(Kept kept, int64_t now) {
  platform::Socket s = kept.socket;
  Iterator it = pending_.try_emplace(s).first;
  Pending& p = it->second;
  p.id = next_id_++;
  p.peer = std::move(kept.carry.peer);
  p.accepted_ms = p.last_byte_ms = now;
  p.served = kept.carry.served;
  p.counted = false;
  p.registered = kept.registered;
  if (p.registered && !poller_.SetInterest(s, true)) return Close(it);
  const std::string& leftover = kept.carry.leftover;
  if (!leftover.empty()) {
    RequestCount.fetch_add(1);
    p.counted = true;
    RequestReader::Step step = p.reader.Append(leftover.data(), leftover.size());
    if (step != RequestReader::Step::NeedMore) return Advance(it, step);
  }
  ReadAvailable(s, now);
}

// A kept connection that waits for its next request with nothing of it
// received yet.
bool IdleKept(const Pending& p) {
  return p.served > 0 && p.stage == Stage::Head && p.reader.buffered() == 0;
}

// The kept connection that has waited longest for its next request, or
// end() when none waits.
ConnectionLoop::Iterator ConnectionLoop::IdlestKept() {
  Iterator oldest = pending_.end();
  for (Iterator it = pending_.begin(); it != pending_.end(); ++it) {
    if (!IdleKept(it->second)) continue;
    if (oldest == pending_.end() || it->second.last_byte_ms < oldest->second.last_byte_ms) {
      oldest = it;
    }
  }
  return oldest;
}

// Closes the idlest kept connection; false when none waits.
bool ConnectionLoop::CloseIdleKept() {
  Iterator oldest = IdlestKept();
  if (oldest == pending_.end()) return false;
  Close(oldest);
  return true;
}

// Any thread: a reply went out whole. A kept connection goes back to the
// loop for its next request; any other is closed.
void ConnectionLoop::KeepOrClose(platform::Socket s, Carry carry) {
  if (!carry.keep) return CloseConnection(s);
  {
    std::lock_guard<std::mutex> hold(handoff_lock_);
    returned_.push_back({s, std::move(carry), false});
  }
  poller_.Wake();
}

// The head is read and its body is not complete: a worker decides, before
// any of the body is read, whether it may be (route, session, the route's
// body limit). Meanwhile the connection is watched for hang-ups only.
void ConnectionLoop::Judge(Iterator it) {
  Pending& p = it->second;
  p.stage = Stage::Judging;
  if (p.registered) {
    poller_.SetInterest(it->first, false);
  } else {
    p.registered = poller_.Add(it->first, false);
  }
  Job job;
  job.judge = true;
  job.socket = it->first;
  job.id = p.id;
  job.request = p.reader.head();
  job.framing = p.reader.framing();
  Submit(job, handler_.WeighHead(job.request));
}

void ConnectionLoop::TakeVerdicts(int64_t now) {
  std::vector<Verdict> taken;
  {
    std::lock_guard<std::mutex> hold(handoff_lock_);
    taken.swap(verdicts_);
  }
  for (Verdict& v : taken) {
    Iterator it = pending_.find(v.socket);
    // A connection closed meanwhile (its socket perhaps reused since).
    if (it == pending_.end() || it->second.id != v.id) continue;
    try {
      Decide(it, std::move(v.verdict), now);
    } catch (const std::bad_alloc&) {
      Drop(v.socket);
    }
  }
}

void ConnectionLoop::Decide(Iterator it, HeadVerdict verdict, int64_t now) {
  Pending& p = it->second;
  if (!verdict.read_body) {
    ResponseWriter writer(std::move(verdict.answer));
    if (writer.empty()) return Close(it);
    platform::Socket s = it->first;
    bool registered = p.registered;
    pending_.erase(it);
    // Its body unread, the connection ends after this answer, kept or not.
    return StartWriting(s, Writing{std::move(writer), now, now + ReplyDeadlineMs, true, Carry()},
                        registered);
  }
  p.limit = verdict.body_limit;
  p.ticket = verdict.ticket;
  const BodyFraming& framing = p.reader.framing();
  uint64_t want = framing.chunked ? p.limit : static_cast<uint64_t>(framing.content_length);
  if (want > LargeBodyBytes) {
    // Later arrivals queue behind connections already parked (see
    // ResumeParked for the order in which they are served).
    if (!parked_.empty()) {
      Park(it);
      return ResumeParked(now);
    }
    if (budget_.Reserve(p.peer, want) != BodyBudget::Grant::Granted) return Park(it);
    p.reserved = want;
  }
  BeginBody(it, now);
}

void ConnectionLoop::Park(Iterator it) {
  it->second.stage = Stage::Parked;
  parked_.emplace_back(it->first, it->second.id);
  waiting_for_capacity_.store(true);
}

// Waiting connections get budget first come, first served, except that
// one whose address holds its whole share already lets the ones behind it
// pass: one client's queue never holds up another's.
void ConnectionLoop::ResumeParked(int64_t now) {
  for (auto at = parked_.begin(); at != parked_.end();) {
    auto [s, id] = *at;
    Iterator it = pending_.find(s);
    if (it == pending_.end() || it->second.id != id || it->second.stage != Stage::Parked) {
      at = parked_.erase(at);
      continue;
    }
    Pending& p = it->second;
    const BodyFraming& framing = p.reader.framing();
    uint64_t want = framing.chunked ? p.limit : static_cast<uint64_t>(framing.content_length);
    BodyBudget::Grant grant = budget_.Reserve(p.peer, want);
    if (grant == BodyBudget::Grant::BudgetFull) break;
    if (grant == BodyBudget::Grant::PeerFull) {
      ++at;
      continue;
    }
    p.reserved = want;
    at = parked_.erase(at);
    BeginBody(it, now);
  }
  waiting_for_capacity_.store(!listening_ || !parked_.empty());
}

// The body may come now: ask for it if the client waits to be asked, and
// read it.
void ConnectionLoop::BeginBody(Iterator it, int64_t now) {
  Pending& p = it->second;
  p.stage = Stage::Body;
  p.body_start_ms = p.last_byte_ms = now;  // its silence so far was ours
  RequestReader::Step step = p.reader.AllowBody(p.limit);
  if (step == RequestReader::Step::Abandon) return Close(it);
  if (step == RequestReader::Step::Complete) return Dispatch(it);
  if (p.reader.framing().expects_continue) {
    platform::SendResult sent =
        platform::SendSome(it->first, ContinueLine.data(), ContinueLine.size(), false);
    BytesSent.fetch_add(sent.bytes, std::memory_order_relaxed);
    if (sent.failed || sent.bytes != ContinueLine.size()) return Close(it);
  }
  if (p.registered) poller_.SetInterest(it->first, true);
  ReadAvailable(it->first, now);
}

// Someone waits for the body budget: the body arriving slowest, below
// MinBodyRateBytesPerSecond over at least BodyRateGraceMs, gives its share
// back. Slow uplinks keep their bodies as long as nobody waits.
void ConnectionLoop::EvictSlowestBody(int64_t now) {
  Iterator slowest = pending_.end();
  double slowest_rate = 0;
  for (Iterator it = pending_.begin(); it != pending_.end(); ++it) {
    const Pending& p = it->second;
    int64_t elapsed = now - p.body_start_ms;
    if (p.stage != Stage::Body || p.reserved == 0 || elapsed < BodyRateGraceMs) continue;
    double rate = static_cast<double>(p.reader.body_received()) * 1000.0 / elapsed;
    if (rate < MinBodyRateBytesPerSecond && (slowest == pending_.end() || rate < slowest_rate)) {
      slowest = it;
      slowest_rate = rate;
    }
  }
  if (slowest != pending_.end()) Close(slowest);
}

void ConnectionLoop::Close(Iterator it) {
  if (it->second.registered) poller_.Remove(it->first);
  budget_.Release(it->second.peer, it->second.reserved);
  CloseConnection(it->first);
  pending_.erase(it);
}

void ConnectionLoop::Dispatch(Iterator it) {
  Pending& p = it->second;
  if (p.registered) poller_.Remove(it->first);
  Job job;
  job.socket = it->first;
  job.request = p.reader.TakeRequest();
  job.request.peer = p.peer;
  job.carry.served = p.served + 1;
  job.carry.keep = job.request.keepAlive && job.carry.served < MaxRequestsPerConnection;
  if (job.carry.keep) {
    job.carry.leftover = p.reader.TakeLeftover();
    job.carry.peer = p.peer;
  }
  job.ticket = p.ticket;
  job.peer = std::move(p.peer);
  job.reserved = p.reserved;
  pending_.erase(it);
  RequestWeight weight = handler_.Weigh(job.request);
  if (job.ticket == 0 && weight == RequestWeight::Instant && AnswerHere(job)) return;
  Submit(job, weight);
}

void ConnectionLoop::Submit(Job& job, RequestWeight weight) {
  WorkerPool<Job>& pool = weight == RequestWeight::Heavy    ? pool_
                          : weight == RequestWeight::Costly ? costly_pool_
                                                            : quick_pool_;
  if (pool.Submit(job)) return;
  // No worker thread could be started at all: this connection is lost, the
  // server goes on accepting.
  if (job.judge) {
    Iterator it = pending_.find(job.socket);
    if (it != pending_.end()) Close(it);
    return;
  }
  budget_.Release(job.peer, job.reserved);
  CloseConnection(job.socket);
}

// An answer on the loop thread itself, sparing the hand-over to a worker,
// when the handler can give it without waiting. False otherwise: a worker
// answers then.
bool ConnectionLoop::AnswerHere(Job& job) {
  std::optional<Response> answer = handler_.AnswerInline(job.request);
  if (!answer) return false;
  ResponseWriter writer(std::move(*answer));
  job.carry.keep = job.carry.keep && writer.KeepAlive();
  ResponseWriter::Status status = writer.WriteSome(job.socket);
  if (status == ResponseWriter::Status::Blocked) {
    HandOff(job.socket, std::move(writer), platform::MonotonicMillis(), std::move(job.carry));
    return true;
  }
  if (status == ResponseWriter::Status::Done && job.carry.keep) {
    resumable_.push_back({job.socket, std::move(job.carry), false});
    return true;
  }
  CloseConnection(job.socket);
  return true;
}

// Runs on a worker thread. Nothing may escape it: a job that fails (memory)
// costs its connection only.
void ConnectionLoop::RunJob(Job& job) {
  try {
    if (job.judge) return JudgeOnWorker(job);
    ServeOnWorker(job);
  } catch (...) {
    if (job.judge) {
      // The loop owns the socket; an empty answer makes it close it.
      std::lock_guard<std::mutex> hold(handoff_lock_);
      verdicts_.push_back({job.socket, job.id, HeadVerdict()});
    } else {
      budget_.Release(job.peer, job.reserved);
      CloseConnection(job.socket);
    }
    poller_.Wake();
  }
}

void ConnectionLoop::JudgeOnWorker(Job& job) {
  HeadVerdict verdict = handler_.JudgeHead(job.request, job.framing);
  {
    std::lock_guard<std::mutex> hold(handoff_lock_);
    verdicts_.push_back({job.socket, job.id, std::move(verdict)});
  }
  poller_.Wake();
}

// Route, then write the reply as far as the client takes it promptly. A
// client that reads slowly gets the rest from the event loop, so it holds no
// worker.
void ConnectionLoop::ServeOnWorker(Job& job) {
  int64_t started = platform::MonotonicMillis();
  ResponseWriter writer(handler_.Serve(job.request, job.ticket));
  job.carry.keep = job.carry.keep && writer.KeepAlive();
  bool large = job.request.body.size() > TrimAfterBodyBytes;
  job.request = HttpRequest();  // free the body before giving its share back
  budget_.Release(job.peer, job.reserved);
  job.reserved = 0;
  if (large) platform::ReleaseFreeMemory();
  if (writer.delay_ms() > 0) {
    // Held by the loop until its time: no worker waits for it.
    int64_t due = platform::MonotonicMillis() + writer.delay_ms();
    return HandOff(job.socket, std::move(writer), started, std::move(job.carry), due);
  }
  int64_t hand_off_at = platform::MonotonicMillis() + WorkerWriteWaitMs;
  ResponseWriter::Status status;
  while ((status = writer.WriteSome(job.socket)) == ResponseWriter::Status::Blocked) {
    int64_t left = hand_off_at - platform::MonotonicMillis();
    if (left <= 0 || !platform::WaitWritable(job.socket, static_cast<int>(left))) {
      return HandOff(job.socket, std::move(writer), started, std::move(job.carry));
    }
  }
  if (status != ResponseWriter::Status::Done) return CloseConnection(job.socket);
  KeepOrClose(job.socket, std::move(job.carry));
}

void ConnectionLoop::HandOff(platform::Socket s, ResponseWriter writer, int64_t started_ms,
                             Carry carry, int64_t not_before_ms) {
  {
    std::lock_guard<std::mutex> hold(handoff_lock_);
    handoffs_.push_back({s, std::move(writer), started_ms, not_before_ms, std::move(carry)});
  }
  poller_.Wake();
}

void ConnectionLoop::TakeHandoffs(int64_t now) {
  std::vector<Handoff> taken;
  {
    std::lock_guard<std::mutex> hold(handoff_lock_);
    taken.swap(handoffs_);
    for (Kept& kept : returned_) resumable_.push_back(std::move(kept));
    returned_.clear();
  }
  for (Handoff& h : taken) {
    if (h.not_before_ms > now) {
      delayed_.emplace(h.not_before_ms,
                       Delayed{h.socket, std::move(h.writer), h.started_ms, std::move(h.carry)});
      continue;
    }
    StartWriting(h.socket,
                 Writing{std::move(h.writer), now, h.started_ms + ReplyDeadlineMs, false,
                         std::move(h.carry)},
                 false);
  }
}

void ConnectionLoop::ReleaseDelayed(int64_t now) {
  while (!delayed_.empty() && delayed_.begin()->first <= now) {
    Delayed d = std::move(delayed_.begin()->second);
    delayed_.erase(delayed_.begin());
    StartWriting(d.socket,
                 Writing{std::move(d.writer), now, d.started_ms + ReplyDeadlineMs, false,
                         std::move(d.carry)},
                 false);
  }
}

// The loop writes the rest of a reply. `registered`: the socket is known to
// the poller already.
void ConnectionLoop::StartWriting(platform::Socket s, Writing w, bool registered) {
  auto it = writing_.emplace(s, std::move(w)).first;
  bool watched = registered ? poller_.SetInterest(s, false, true) : poller_.Add(s, false, true);
  if (!watched) {
    if (registered) poller_.Remove(s);
    return FinishWriting(it, false);
  }
  // The socket is usually writable at once (the loop's own answers).
  WriteAvailable(s, it->second.last_progress_ms);
}

void ConnectionLoop::WriteAvailable(platform::Socket s, int64_t now) {
  auto it = writing_.find(s);
  if (it == writing_.end()) return;
  ResponseWriter::Status status = it->second.writer.WriteSome(s);
  it->second.last_progress_ms = now;
  if (status != ResponseWriter::Status::Blocked) {
    FinishWriting(it, status == ResponseWriter::Status::Done);
  }
}

void ConnectionLoop::FinishWriting(WritingIterator it, bool done) {
  platform::Socket s = it->first;
  bool linger = it->second.linger && done;
  Carry carry = std::move(it->second.carry);
  writing_.erase(it);
  if (linger) return Linger(s, platform::MonotonicMillis());
  if (done && carry.keep) return resumable_.push_back({s, std::move(carry), true});
  poller_.Remove(s);
  CloseConnection(s);
}

// The reply went out before the request's body was read. Closing now with
// unread bytes would reset the connection, and the client might lose the
// reply it has not read yet; so the sending side is shut and what still
// arrives is read and dropped, for at most LingerTimeoutMs.
void ConnectionLoop::Linger(platform::Socket s, int64_t now) {
  platform::ShutdownSend(s);
  lingering_[s] = now + LingerTimeoutMs;
  if (!poller_.SetInterest(s, true)) return EndLingering(s);
  DrainLingering(s);
}

void ConnectionLoop::DrainLingering(platform::Socket s) {
  for (int turn = 0; turn < ReadsPerTurn; ++turn) {
    platform::RecvResult r = platform::Receive(s, buffer_.data(), buffer_.size());
    if (r.status == platform::RecvStatus::WouldBlock) return;
    if (r.status != platform::RecvStatus::Data) return EndLingering(s);
    BytesReceived.fetch_add(r.bytes, std::memory_order_relaxed);
  }
}

void ConnectionLoop::EndLingering(platform::Socket s) {
  if (lingering_.erase(s) == 0) return;
  poller_.Remove(s);
  CloseConnection(s);
}

// Closes whatever stage the connection is in.
void ConnectionLoop::Drop(platform::Socket s) {
  if (Iterator it = pending_.find(s); it != pending_.end()) return Close(it);
  if (auto it = writing_.find(s); it != writing_.end()) return FinishWriting(it, false);
  if (lingering_.count(s) != 0) return EndLingering(s);
  CloseConnection(s);  // accepted, not yet recorded
}

// Any thread. A slot for a new connection is free again; wake the loop if
// it stopped accepting for want of one.
void ConnectionLoop::CloseConnection(platform::Socket s) {
  platform::CloseSocket(s);
  open_.fetch_sub(1);
  OpenConnections.fetch_sub(1, std::memory_order_relaxed);
  if (waiting_for_capacity_.load()) poller_.Wake();
}

void ConnectionLoop::SetListening(bool on) {
  if (listening_ == on) return;
  listening_ = on;
  poller_.SetInterest(listener_, on);
  if (!on) waiting_for_capacity_.store(true);
}

void ConnectionLoop::ExpireStale(int64_t now) {
  if (now - last_scan_ms_ < ExpiryScanMs) return;
  last_scan_ms_ = now;
  size_t unsent = 0;
  for (auto it = writing_.begin(); it != writing_.end();) {
    auto next = std::next(it);
    const Writing& w = it->second;
    if (now - w.last_progress_ms > SendStallTimeoutMs || now > w.deadline_ms) {
      FinishWriting(it, false);
    } else {
      unsent += w.writer.unsent_bytes();
    }
    it = next;
  }
  // Replies waiting for slow readers may not hold more than their budget:
  // the reader that has stalled longest loses its reply first.
  while (unsent > ReplyBudgetBytes && !writing_.empty()) {
    auto slowest = writing_.begin();
    for (auto it = writing_.begin(); it != writing_.end(); ++it) {
      if (it->second.last_progress_ms < slowest->second.last_progress_ms) slowest = it;
    }
    unsent -= slowest->second.writer.unsent_bytes();
    FinishWriting(slowest, false);
  }
  std::vector<platform::Socket> lingered;
  for (const auto& [s, until] : lingering_) {
    if (now > until) lingered.push_back(s);
  }
  for (platform::Socket s : lingered) EndLingering(s);
  for (Iterator it = pending_.begin(); it != pending_.end();) {
    const Pending& p = it->second;
    bool reading = p.stage == Stage::Head || p.stage == Stage::Body;
    int idle_limit = IdleKept(p) ? KeepAliveIdleMs : IdleTimeoutMs;
    bool idle = reading && now - p.last_byte_ms > idle_limit;
    bool head_late = p.stage == Stage::Head && now - p.accepted_ms > HeadDeadlineMs;
    bool request_late = now - p.accepted_ms > RequestDeadlineMs;
    Iterator next = std::next(it);
    if (idle || head_late || request_late) Close(it);
    it = next;
  }
  if (!parked_.empty()) {
    EvictSlowestBody(now);
    ResumeParked(now);
  }
}

int ConnectionLoop::NextTimeout() const {
  int timeout = -1;
  if (!pending_.empty() || !writing_.empty() || !lingering_.empty()) {
    timeout = ExpiryScanMs;
  } else if (!listening_) {
    timeout = ResourceRetryMs;
  }
  if (!resumable_.empty()) return 0;
  if (!delayed_.empty()) {
    int64_t due = std::max<int64_t>(0, delayed_.begin()->first - platform::MonotonicMillis());
    if (timeout < 0 || due < timeout) timeout = static_cast<int>(due);
  }
  return timeout;
}

}  // namespace

size_t CostlyWorkers() { return std::max<size_t>(1, std::thread::hardware_concurrency() / 2); }

TransportStats ReadTransportStats() {
  return {OpenConnections.load(std::memory_order_relaxed),
          BudgetInUse.load(std::memory_order_relaxed),
          BytesReceived.load(std::memory_order_relaxed), BytesSent.load(std::memory_order_relaxed)};
}

void AcceptLoop(platform::Socket listener, RequestHandler& handler) {
  uint64_t descriptors = platform::RaiseDescriptorLimit();
  size_t bound = static_cast<size_t>(std::min<uint64_t>(
      MaxConnections,
      descriptors > 2 * SpareDescriptors ? descriptors - SpareDescriptors : SpareDescriptors));
  // Never destroyed: workers may still be finishing replies when the
  // process exits.
  auto* loop = new ConnectionLoop(listener, bound, handler);
  ActiveLoop.store(loop);
  loop->Run();
  MarkStopped();
}

void WakeAcceptLoop() {
  if (ConnectionLoop* loop = ActiveLoop.load()) loop->Wake();
}

bool StopAcceptLoop(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> hold(StoppedLock);
  while (!LoopStopped) {
    // A loop that has not published itself yet misses a wake-up; repeat it.
    WakeAcceptLoop();
    if (std::chrono::steady_clock::now() >= deadline) return false;
    StoppedSignal.wait_for(hold, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace kelvra
