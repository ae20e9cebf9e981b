#include "obs/client.h"

#include <unistd.h>

#include <charconv>

#include "base/random.h"

namespace quarnel::obs {

namespace {

constexpr int64_t kDefaultBackoffMs = 60'000;

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

int64_t RetryAfterMs(std::string_view text) {
  int64_t secs = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || secs <= 0) return kDefaultBackoffMs;
  return std::min<int64_t>(secs, 3600) * 1000;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(ClientOptions opts) {
  Result<DSN> dsn = DSN::Parse(opts.dsn);
  if (!dsn) return dsn.error();
  if (!opts.transport) opts.transport = DefaultTransport();
  if (opts.clock == nullptr) opts.clock = &SystemTime();
  if (opts.server_name.empty()) opts.server_name = HostName();
  if (opts.queue_capacity == 0) opts.queue_capacity = 1;
  return std::shared_ptr<Client>(new Client(std::move(opts), std::move(*dsn)));
}

Client::Client(ClientOptions opts, DSN dsn)
    : opts_(std::move(opts)),
      dsn_(std::move(dsn)),
      auth_(dsn_.AuthHeader("quarnel/" + (opts_.release.empty() ? std::string("dev") : opts_.release))),
      url_(dsn_.EnvelopeURL()),
      queue_(opts_.queue_capacity) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  stop_ = ctx;
  cancel_ = cancel;
  sender_ = std::thread([this] { Run(); });
}

Client::~Client() {
  cancel_();
  queue_.Close();
  sender_.join();
}

std::string Client::Capture(Event ev, const Scope& scope) {
  if (ev.event_id.empty()) ev.event_id = randHex(16);
  if (ev.timestamp_ms == 0) ev.timestamp_ms = opts_.clock->NowMillis();
  if (scope.level) ev.level = *scope.level;
  for (const auto& [k, v] : scope.tags) ev.tags.emplace(k, v);
  for (const auto& [k, v] : scope.contexts) ev.contexts.emplace(k, v);
  if (!ev.request && scope.request) ev.request = scope.request;
  if (ev.request) ev.request = ScrubRequest(std::move(*ev.request));
  for (auto& [name, value] : ev.contexts) ScrubObject(value);
  if (ev.environment.empty()) ev.environment = opts_.environment;
  if (ev.release.empty()) ev.release = opts_.release;
  if (ev.server_name.empty()) ev.server_name = opts_.server_name;

  std::string id = ev.event_id;
  {
    MutexLock lock(mu_);
    ++pending_;
  }
  if (!queue_.TryPublish(std::move(ev))) {
    Settle();
    return "";
  }
  return id;
}

void Client::Settle() {
  MutexLock lock(mu_);
  if (--pending_ == 0) idle_.NotifyAll();
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  while (pending_ != 0) {
    if (!idle_.WaitUntil(mu_, until)) return pending_ == 0;
  }
  return true;
}

ClientStats Client::Stats() const {
  ClientStats s;
  s.sent = sent_.load();
  s.failed = failed_.load();
  s.dropped = queue_.Dropped() + backed_off_.load();
  return s;
}

void Client::Run() {
  while (!stop_.Done()) {
    std::optional<Event> ev = queue_.Receive(stop_);
    if (!ev) break;
    Deliver(*ev);
    Settle();
  }
  // Stopped: whatever is still queued is given up, so no Flush waits for it.
  while (queue_.TryReceive()) Settle();
}

void Client::Deliver(const Event& ev) {
  int64_t now = opts_.clock->NowMillis();
  if (now < backoff_until_ms_) {
    backed_off_.fetch_add(1);
    return;
  }
  SDKInfo sdk;
  sdk.version = opts_.release;
  std::string body = EncodeEnvelope(ev, sdk, now);
  HeaderList headers = {
      {"Content-Type", "application/x-sentry-envelope"},
      {"X-Sentry-Auth", auth_},
  };
  auto [ctx, cancel] = WithTimeout(stop_, opts_.send_timeout, *opts_.clock);
  Result<Delivery> d = opts_.transport->Send(ctx, url_, headers, body);
  cancel();
  if (!d) {
    failed_.fetch_add(1);
    return;
  }
  if (d->status == 429) backoff_until_ms_ = opts_.clock->NowMillis() + RetryAfterMs(d->retry_after);
  if (d->status >= 200 && d->status < 300) {
    sent_.fetch_add(1);
  } else {
    failed_.fetch_add(1);
  }
}

std::shared_ptr<Client> Hub::client() const {
  MutexLock lock(mu_);
  return client_;
}

void Hub::BindClient(std::shared_ptr<Client> client) {
  std::shared_ptr<Client> old;
  {
    MutexLock lock(mu_);
    old = std::move(client_);
    client_ = std::move(client);
  }
  // old may be the last reference: its sender stops here, outside the lock.
}

Hub Hub::Clone() const {
  MutexLock lock(mu_);
  return Hub(client_, scope_);
}

void Hub::ConfigureScope(const std::function<void(Scope&)>& fn) {
  MutexLock lock(mu_);
  fn(scope_);
}

Scope Hub::CopyScope() const {
  MutexLock lock(mu_);
  return scope_;
}

std::string Hub::CaptureMessage(std::string_view message, const Scope& scope, std::string_view logger) const {
  std::shared_ptr<Client> c = client();
  if (!c) return "";
  Event ev;
  ev.level = Level::kInfo;
  ev.message = std::string(message);
  ev.logger = std::string(logger);
  if (c->options().attach_stacktrace) ev.thread_stack = CaptureStack(1);
  return c->Capture(std::move(ev), scope);
}

std::string Hub::CaptureError(const Error& err) const {
  std::shared_ptr<Client> c = client();
  if (!c || !err) return "";
  Event ev;
  ev.level = Level::kError;
  // The protocol lists the innermost cause first and the error itself last.
  std::vector<ExceptionInfo> chain;
  for (Error e = err; e; e = e.Unwrap()) {
    ExceptionInfo x;
    x.type = "error";
    x.value = e.message();
    chain.insert(chain.begin(), std::move(x));
  }
  chain.back().stack = CaptureStack(1);
  ev.exceptions = std::move(chain);
  return c->Capture(std::move(ev), CopyScope());
}

std::string Hub::Recover(std::exception_ptr panic, const Scope& scope) const {
  std::shared_ptr<Client> c = client();
  if (!c) return "";
  Event ev;
  ev.level = Level::kFatal;
  ExceptionInfo x = DescribeException(panic);
  x.mechanism = "panic";
  x.handled = false;
  // Where it was caught: the throw site's frames are gone by now.
  x.stack = CaptureStack(1);
  ev.exceptions.push_back(std::move(x));
  return c->Capture(std::move(ev), scope);
}

bool Hub::Flush(std::chrono::milliseconds timeout) const {
  std::shared_ptr<Client> c = client();
  return !c || c->Flush(timeout);
}

Hub& CurrentHub() {
  static Hub* hub = new Hub();  // never destroyed: senders may outlive static destruction
  return *hub;
}

}  // namespace quarnel::obs
