/*
 * Runs each call on a snapshot of the current HTTP client and its generation number. Send holds a
 * 403 back from the caller's hooks; Do then reads its body, and if the identity was refused as
 * replaced, AwaitNewerThan waits out a change and decides whether a second Send is worthwhile. A
 * refusal that stands is replayed to the hooks by DeliverRefusal. mu_ guards the shared state but
 * is not held while a request or the test hook runs.
 */
#include "agent/control_client.h"

#include <utility>

namespace quarnel::agent {

namespace {

bool StaleIdentity(std::string_view refusal) {
  // Compares the start only, as the body may go on, for instance with a newline.
  return refusal.substr(0, kStaleIdentityRefusal.size()) == kStaleIdentityRefusal;
}

// Hands a held-back 403 (its body in resp->body) to the caller's hooks as
// they would have seen it.
Result<http::ClientResponse> DeliverRefusal(Result<http::ClientResponse> resp, const http::ClientRequest& request,
                                            const http::BodySink& sink) {
  if (!resp.ok()) return resp;
  if (request.on_head) {
    if (Error err = request.on_head(403, resp->header)) return err;
  }
  if (sink) {
    // With a sink the bytes go there, and the response's own body is left empty.
    std::string body = std::move(resp->body);
    resp->body.clear();
    if (!body.empty()) {
      if (Error err = sink(body)) return err;
    }
  }
  return resp;
}

}  // namespace

ControlClient::ControlClient(http::ClientOptions options)
    : opts_(std::move(options)), current_(std::make_shared<http::Client>(opts_)) {}

ControlClient::Pool ControlClient::Current() {
  MutexLock lock(mu_);
  // Both are copied under one lock, so the number belongs to this client.
  return Pool{current_, generation_};
}

Result<http::ClientResponse> ControlClient::Send(const Context& ctx, const Pool& pool,
                                                 const http::ClientRequest& request, const http::BodySink& sink,
                                                 bool* refused) {
  std::function<void()> hook;
  {
    MutexLock lock(mu_);
    hook = before_send_;
  }
  if (hook) hook();
  *refused = false;
  // A streamed body cannot be replayed, so the hooks see the reply directly; refused stays false
  // and Do returns even a 403 at once.
  if (request.body_reader) return pool.client->Do(ctx, request, sink);
  // A 403 is held back from the caller's hooks, its body kept, until it is
  // known whether the engine refused a replaced identity.
  http::ClientRequest req = request;
  req.on_head = [refused, &request](int status, const http::Headers& head) -> Error {
    if (status == 403) {
      *refused = true;
      // No error here, so that the body is still read; Do needs its text.
      return Error();
    }
    return request.on_head ? request.on_head(status, head) : Error();
  };
  std::string held;
  http::BodySink held_sink;
  if (sink) {
    held_sink = [refused, &held, &sink](std::string_view chunk) -> Error {
      if (!*refused) return sink(chunk);
      held.append(chunk);
      return Error();
    };
  }
  Result<http::ClientResponse> resp = pool.client->Do(ctx, req, held_sink);
  // Puts the body where Do and DeliverRefusal look for it, as in a call without a sink.
  if (*refused && resp.ok() && sink) resp->body = std::move(held);
  // A failed call has no body to examine; Do must return its error as it is.
  if (!resp.ok()) *refused = false;
  return resp;
}

Result<http::ClientResponse> ControlClient::Do(const Context& ctx, const http::ClientRequest& request,
                                               const http::BodySink& sink) {
  Pool pool = Current();
  bool refused = false;
  Result<http::ClientResponse> resp = Send(ctx, pool, request, sink, &refused);
  if (!refused) return resp;
  if (StaleIdentity(resp->body) && AwaitNewerThan(ctx, pool.generation)) {
    // Takes the pool afresh. A second 403 is delivered to the caller, not tried a third time.
    resp = Send(ctx, Current(), request, sink, &refused);
    if (!refused) return resp;
  }
  return DeliverRefusal(std::move(resp), request, sink);
}

Result<http::ClientResponse> ControlClient::Get(const Context& ctx, std::string_view url) {
  http::ClientRequest req;
  req.url = std::string(url);
  return Do(ctx, req);
}

Result<http::ClientResponse> ControlClient::Post(const Context& ctx, std::string_view url,
                                                 std::string_view content_type, std::string body) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(url);
  req.header.Set("Content-Type", std::string(content_type));
  req.body = std::move(body);
  return Do(ctx, req);
}

void ControlClient::CloseIdleConnections() { Current().client->CloseIdleConnections(); }

void ControlClient::BeginIdentityChange() {
  MutexLock lock(mu_);
  changing_ = true;
  changer_ = std::this_thread::get_id();
}

void ControlClient::EndIdentityChange(bool replaced) {
  std::shared_ptr<http::Client> old;
  {
    MutexLock lock(mu_);
    if (replaced) {
      // The old client is only moved out here; its idle connections are closed after the lock is
      // released.
      old = std::exchange(current_, std::make_shared<http::Client>(opts_));
      ++generation_;
    }
    changing_ = false;
    changer_ = std::thread::id();
  }
  changed_.NotifyAll();
  // Calls in flight keep the old pool alive until they end; what they give
  // back to it is never handed out again.
  if (old) old->CloseIdleConnections();
}

bool ControlClient::AwaitNewerThan(const Context& ctx, uint64_t generation) {
  // Registered before mu_ is taken, since the callback takes it too. That lock keeps the wake-up
  // from falling between the loop's Done() test and its Wait, where it would be lost.
  Context::Registration wake = ctx.OnDone([this] {
    MutexLock lock(mu_);
    changed_.NotifyAll();
  });
  MutexLock lock(mu_);
  while (changing_ && changer_ != std::this_thread::get_id() && !ctx.Done()) changed_.Wait(mu_);
  // A call begun at generation 0 gets true once a renewal has made it 1, even if that ended before
  // the wait; a failed renewal leaves 0 and gives false.
  return generation_ != generation;
}

void ControlClient::SetBeforeSendForTest(std::function<void()> hook) {
  MutexLock lock(mu_);
  before_send_ = std::move(hook);
}

}  // namespace quarnel::agent
