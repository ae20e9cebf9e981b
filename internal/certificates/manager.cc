#include "certificates/manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/files.h"
#include "certificates/lock_file.h"
#include "certificates/request.h"
#include "certificates/state.h"

namespace quarnel::certificates {

namespace {

constexpr int64_t kBeginBackoff = 60 * 1000;
constexpr int64_t kRejectionBackoff = 60 * 60 * 1000;
constexpr int64_t kMaxRenewalWindow = int64_t{30} * 24 * 60 * 60 * 1000;

std::string StatePath(const Manager& m, std::string_view host) {
  std::string name = StateFileName(m.Scope, host);
  return m.Dir.empty() ? name : m.Dir + "/" + name;
}

// The folder and its missing parents, each made 0700; one that exists is
// left as it is.
Error MakeDirs(const std::string& dir) {
  std::vector<std::string> missing;
  for (std::string d = dir; !d.empty() && d != "/" && d != "."; d = DirName(d)) {
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Errorf("mkdir %s: not a directory", d);
      break;
    }
    missing.push_back(d);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return Errorf("mkdir %s: %s", *it, std::strerror(errno));
  }
  return Error();
}

Error WriteState(const std::string& path, const State& state) {
  FileWriteOptions opts;
  opts.mode = 0600;
  opts.temp_prefix = ".certificate-";
  opts.sync_dir = true;
  return WriteFileAtomic(path, EncodeState(state), opts);
}

// The state file's text; none when there is no file.
Result<std::optional<std::string>> ReadStateText(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (text.ok()) return std::optional<std::string>(std::move(*text));
  if (Is(text.error(), ErrNoSuchFile)) return std::optional<std::string>();
  return text.error();
}

// Withdraws every challenge of order; the first failure is the result.
Error RemoveAll(const Context& ctx, DNS& dns, const Order& order) {
  Error first;
  for (const Challenge& c : order.Challenges) {
    Error err = dns.Remove(ctx, c);
    if (err && !first) first = err;
  }
  return first;
}

// One Ensure once the state is locked, read and known to be this owner's:
// serves the current certificate or takes the next step of issuance.
class Issuance {
 public:
  Issuance(const Manager& m, const Context& ctx, DNS& dns, int64_t now, std::string path, State state)
      : m_(m), ctx_(ctx), dns_(dns), now_(now), path_(std::move(path)), st_(std::move(state)) {
    if (st_.Current) start_ = *st_.Current;
  }

  EnsureResult Run() {
    if (Serves()) return {*st_.Current, Error()};
    if (now_ < st_.RetryAt) return Fail(ErrPending);
    if (!st_.Pending) {
      if (Error err = NewRequest()) return Fail(err);
    }
    if (!st_.Pending->Order) {
      if (Error err = StartOrder()) return Fail(err);
    }
    if (Error err = Publish()) return Fail(err);
    Result<std::string> cert = m_.Provider->Finish(ctx_, *st_.Pending->Order, st_.Pending->CSR);
    if (!cert.ok()) return Fail(Refused(cert.error()));
    return Complete(*cert);
  }

 private:
  EnsureResult Fail(Error err) const { return {start_, std::move(err)}; }
  Error Write() const { return WriteState(path_, st_); }

  // The current certificate is valid and outside its renewal window, which
  // is a third of its lifetime but at most 30 days: renewal starts while it
  // is still in use.
  bool Serves() const {
    if (!st_.Current || st_.Pending) return false;
    Result<LeafCert> leaf = st_.Current->Leaf(st_.Host, now_);
    if (!leaf.ok()) return false;
    const int64_t window = std::min((leaf->NotAfter - leaf->NotBefore) / 3, kMaxRenewalWindow);
    return now_ + window < leaf->NotAfter;
  }

  Error NewRequest() {
    Result<KeyRequest> req = NewKeyRequest(st_.Host);
    if (!req.ok()) return req.error();
    st_.Pending = Pending{std::move(req->KeyPEM), std::move(req->CSR), std::nullopt};
    return Write();
  }

  // The back-off is on disk before the issuer hears of the order, so a
  // failing or hanging issuer is asked again only once it has passed.
  Error StartOrder() {
    st_.RetryAt = now_ + kBeginBackoff;
    if (Error err = Write()) return err;
    Result<Order> order = m_.Provider->Begin(ctx_, st_.Host, st_.Pending->CSR);
    if (!order.ok()) return order.error();
    if (order->URL.empty()) return ErrEmptyOrder;
    const std::string name = "_acme-challenge." + st_.Host;
    for (const Challenge& c : order->Challenges) {
      if (c.Name != name || c.Value.empty()) return ErrChallengeOutsideHost;
    }
    st_.Pending->Order = std::move(*order);
    st_.RetryAt = 0;
    return Write();
  }

  // Each challenge is presented only once the ones before it can be seen.
  Error Publish() const {
    for (const Challenge& c : st_.Pending->Order->Challenges) {
      if (Error err = dns_.Present(ctx_, c)) return err;
      Result<bool> ready = dns_.Ready(ctx_, c);
      if (!ready.ok()) return ready.error();
      if (!*ready) return ErrPending;
    }
    return Error();
  }

  // A refused order gives up its key and waits an hour; any other failure
  // leaves the order to be finished again on the next call.
  Error Refused(const Error& err) {
    if (!Is(err, ErrRejected)) return err;
    if (Error removed = RemoveAll(ctx_, dns_, *st_.Pending->Order)) return removed;
    st_.Pending.reset();
    st_.RetryAt = now_ + kRejectionBackoff;
    if (Error written = Write()) return written;
    return err;
  }

  // The new certificate is stored before its proof is withdrawn; should the
  // withdrawal fail, the kept order is finished again on the next call.
  EnsureResult Complete(std::string cert_pem) {
    const Order& order = *st_.Pending->Order;
    Material issued{order.Issuer, order.URL, std::move(cert_pem), st_.Pending->KeyPEM};
    Result<LeafCert> leaf = issued.Leaf(st_.Host, now_);
    if (!leaf.ok()) return Fail(Errorf("issuer certificate validation: %w", leaf.error()));
    st_.Current = issued;
    if (Error err = Write()) return Fail(err);
    if (Error err = RemoveAll(ctx_, dns_, *st_.Pending->Order)) return Fail(err);
    st_.Pending.reset();
    st_.RetryAt = 0;
    if (Error err = Write()) return Fail(err);
    return {std::move(issued), Error()};
  }

  const Manager& m_;
  const Context& ctx_;
  DNS& dns_;
  const int64_t now_;  // the one instant of the whole call
  const std::string path_;
  State st_;
  Material start_;  // current when the call began
};

EnsureResult EnsureWithin(const Manager& m, const Context& ctx, std::string_view name, DNS* dns) {
  const std::string host = NormalizeHost(name);
  if (!ConcreteHost(host)) return {Material(), ErrNotConcreteHost};
  if (m.Provider == nullptr || dns == nullptr) return {Material(), ErrUnavailable};
  if (Error err = MakeDirs(m.Dir)) return {Material(), err};
  const int64_t now = m.Now != nullptr ? m.Now->NowMillis() : NowMillis();
  const std::string path = StatePath(m, host);
  Result<LockFile> lock = LockFile::Open(path + ".lock");
  if (!lock.ok()) return {Material(), lock.error()};
  if (Error err = lock->Lock(ctx, m.LockPoll)) return {Material(), err};
  Result<std::optional<std::string>> text = ReadStateText(path);
  if (!text.ok()) return {Material(), text.error()};
  State state{host, m.Scope};
  if (*text && DecodeState(**text, state)) return {Material(), ErrStateUnreadable};
  if (state.Host != host || state.Scope != m.Scope) return {Material(), ErrOwnershipMismatch};
  if (state.Retired) return {Material(), ErrRetired};
  return Issuance(m, ctx, *dns, now, path, std::move(state)).Run();
}

Error CleanupWithin(const Manager& m, const Context& ctx, std::string_view name, DNS* dns) {
  const std::string host = NormalizeHost(name);
  const std::string path = StatePath(m, host);
  Result<LockFile> lock = LockFile::Open(path + ".lock");
  if (!lock.ok()) return Is(lock.error(), ErrNoSuchFile) ? Error() : lock.error();
  if (Error err = lock->Lock(ctx, m.LockPoll)) return err;
  Result<std::optional<std::string>> text = ReadStateText(path);
  if (!text.ok()) return text.error();
  if (!*text) return Error();
  State state{host, m.Scope};
  if (Error err = DecodeState(**text, state)) return err;
  if (state.Host != host || state.Scope != m.Scope) return ErrOwnershipMismatch;
  if (state.Retired && !state.Current && !state.Pending) return Error();
  // Retired first, so nothing is issued for this owner even if the
  // withdrawal or revocation below fails.
  state.Retired = true;
  if (Error err = WriteState(path, state)) return err;
  if (state.Pending && state.Pending->Order) {
    if (dns == nullptr && !state.Pending->Order->Challenges.empty()) return ErrCleanupNeedsDNS;
    if (dns != nullptr) {
      if (Error err = RemoveAll(ctx, *dns, *state.Pending->Order)) return err;
    }
  }
  if (state.Current) {
    // Kept for a later call that has an issuer to revoke it with.
    if (m.Provider == nullptr) return ErrUnavailable;
    if (Error err = m.Provider->Revoke(ctx, *state.Current)) return err;
  }
  state.Current.reset();
  state.Pending.reset();
  state.RetryAt = 0;
  return WriteState(path, state);
}

}  // namespace

EnsureResult Manager::Ensure(const Context& ctx, std::string_view host, DNS* dns) const {
  auto [call, cancel] = WithTimeout(ctx, Budget);
  EnsureResult result = EnsureWithin(*this, call, host, dns);
  cancel();
  return result;
}

Error Manager::Cleanup(const Context& ctx, std::string_view host, DNS* dns) const {
  auto [call, cancel] = WithTimeout(ctx, Budget);
  Error err = CleanupWithin(*this, call, host, dns);
  cancel();
  return err;
}

Result<bool> Manager::Exists(std::string_view host) const {
  const std::string path = StatePath(*this, NormalizeHost(host));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Errorf("stat %s: %s", path, std::strerror(errno));
}

}  // namespace quarnel::certificates
