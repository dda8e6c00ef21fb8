// AcceptLoop: the body of the accept thread.
//
// One event loop accepts connections and reads each one's single request
// without blocking (RequestReader), so an idle or slow client costs a
// descriptor and its buffered bytes, never a thread. A head whose body is
// not complete goes to a worker to be judged (RequestHandler::JudgeHead)
// before any of its body is read: refused at once (its answer sent, then a
// lingering close), or its body read within the route's limit and the body
// budget, with "100 Continue" first when the client asked. A complete
// request goes to one of two bounded pools of worker threads, by its weight
// (a small one for requests of a few statements and judgements, a large one
// for those that wait on disk or network; an Instant one the loop may
// answer itself); the worker has it served, writes the reply as far as the
// client takes it within a short wait, and closes. A client slower than
// that gets the rest of its reply from the event loop, again without
// blocking, so slow readers hold no worker either. A request that asks for
// it ("Connection: keep-alive") keeps its connection instead: once its reply
// is out whole the connection goes back to the loop, which reads the next
// request from the bytes after the last (pipelined requests are answered one
// after the other, in order), up to MaxRequestsPerConnection. Every
// accepted connection adds one to RequestCount first, and so does each
// further request on a kept one.
//
// Limits (http/limits.h): at most MaxConnections open connections (at the
// bound, a kept connection waiting for its next request is closed to make
// room; beyond that, new ones wait in the kernel backlog); a kept
// connection that waits KeepAliveIdleMs for its next request is closed; a
// connection whose client
// stays silent for IdleTimeoutMs, whose head is unfinished after
// HeadDeadlineMs, or whose request is unfinished after RequestDeadlineMs is
// closed without a reply; large bodies wait for a share of BodyBudgetBytes
// (at most BodyBudgetPerPeerBytes per client address; the slowest body
// gives its share up while others wait) before they are read; a reply that
// stalls for SendStallTimeoutMs or runs past ReplyDeadlineMs is abandoned,
// and replies left for slow readers hold at most ReplyBudgetBytes.
//
// AcceptLoop returns when StopFlag is set and the loop has been woken, or
// when accepting fails for good. Connections still open then are left to
// the process's exit.
#pragma once

#include "http/request_handler.h"
#include "platform/handles.h"

namespace kelvra {

// Serves connections of `listener` with `handler`, which must outlive the
// loop (and the process's workers: keep it for the process's life).
void AcceptLoop(platform::Socket listener, RequestHandler& handler);

// Wakes a running AcceptLoop so that it sees StopFlag. Any thread.
void WakeAcceptLoop();

// After StopFlag is set: wakes the loop and waits up to `timeout_ms` until
// it no longer uses the listening socket, so that the caller may close it.
// Returns false when the loop did not stop in time.
bool StopAcceptLoop(int timeout_ms);

}  // namespace kelvra
