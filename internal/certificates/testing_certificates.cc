/*
 * Plays the certificate issuer and the DNS service for tests, with settings that make calls fail,
 * wait or answer differently. Begin records the request and remembers which host its order is for;
 * Finish looks that host up by the order's URL and has the test authority sign a leaf. The DNS
 * half logs calls as text and answers from its settings. In both classes one mutex guards the
 * settings and the records, and the getters return copies.
 */
#include "certificates/testing_certificates.h"

#include <utility>

#include "base/format.h"

namespace quarnel::certificates::testing {

Result<Order> TestIssuer::Begin(const Context&, std::string_view host, std::string_view csr_der) {
  std::function<void()> hook;
  {
    MutexLock lock(mu_);
    // Recorded before the hook and the failure check, so failed calls count too: if the first
    // Begin fails, the next one answers "order-2".
    begins_.emplace_back(csr_der);
    hook = on_begin_;
  }
  // Runs on a copy with mu_ free, so the hook may call this issuer's own methods, even to change
  // how this Begin ends.
  if (hook) hook();
  MutexLock lock(mu_);
  if (begin_error_) return begin_error_;
  const int n = static_cast<int>(begins_.size());
  Order order{kTestIssuerID, Format("order-%d", n), {{"_acme-challenge." + std::string(host), Format("proof-%d", n)}}};
  // Unlike the hook, this runs with mu_ held, so it must not call the issuer. The host is stored
  // afterwards, under the URL as edited, which is the one Finish will be given.
  if (edit_) edit_(order);
  order_hosts_[order.URL] = std::string(host);
  return order;
}

Result<std::string> TestIssuer::Finish(const Context&, const Order& order, std::string_view csr_der) {
  http::testing::LeafOptions leaf;
  {
    MutexLock lock(mu_);
    // Counts failed calls as well.
    ++finishes_;
    if (finish_error_) return finish_error_;
    auto it = order_hosts_.find(order.URL);
    if (it == order_hosts_.end()) return Error::New("test issuer: no such order");
    leaf.dns_names = {sign_for_.empty() ? it->second : sign_for_};
    leaf.valid_for = lifetime_.count();
  }
  // Whole seconds, less the backdating: at 1700000000999 ms the leaf starts at 1699999940. The
  // lifetime runs from there, so one of 60 seconds or less yields a leaf that has already expired.
  leaf.not_before = time_.NowMillis() / 1000 - kBackdate.count();
  return ca_.SignRequest(csr_der, leaf);
}

Error TestIssuer::Revoke(const Context&, const Material& material) {
  MutexLock lock(mu_);
  revoked_.push_back(material);
  return Error();
}

void TestIssuer::SetLifetime(std::chrono::seconds lifetime) {
  MutexLock lock(mu_);
  lifetime_ = lifetime;
}

void TestIssuer::FailBegin(Error err) {
  MutexLock lock(mu_);
  begin_error_ = std::move(err);
}

void TestIssuer::FailFinish(Error err) {
  MutexLock lock(mu_);
  finish_error_ = std::move(err);
}

void TestIssuer::EditOrders(std::function<void(Order&)> edit) {
  MutexLock lock(mu_);
  edit_ = std::move(edit);
}

void TestIssuer::SignFor(std::string host) {
  MutexLock lock(mu_);
  sign_for_ = std::move(host);
}

void TestIssuer::OnBegin(std::function<void()> fn) {
  MutexLock lock(mu_);
  on_begin_ = std::move(fn);
}

std::vector<std::string> TestIssuer::Begins() const {
  MutexLock lock(mu_);
  return begins_;
}

int TestIssuer::Finishes() const {
  MutexLock lock(mu_);
  return finishes_;
}

std::vector<Material> TestIssuer::Revoked() const {
  MutexLock lock(mu_);
  return revoked_;
}

Error RecordingDNS::Present(const Context&, const Challenge& c) {
  MutexLock lock(mu_);
  calls_.push_back("present " + c.Name + " " + c.Value);
  return Error();
}

Result<bool> RecordingDNS::Ready(const Context&, const Challenge& c) {
  MutexLock lock(mu_);
  calls_.push_back("ready " + c.Name + " " + c.Value);
  // A setting for this value wins over the general one.
  auto it = ready_values_.find(c.Value);
  return it == ready_values_.end() ? ready_ : it->second;
}

Error RecordingDNS::Remove(const Context&, const Challenge& c) {
  MutexLock lock(mu_);
  calls_.push_back("remove " + c.Name + " " + c.Value);
  // The call is logged even when it fails, so a retry shows up as a second entry.
  return remove_error_;
}

void RecordingDNS::SetReady(bool ready) {
  MutexLock lock(mu_);
  ready_ = ready;
  // Forgets the settings for single values, so the general call must come first: SetReady(true)
  // after SetReady("proof-1", false) makes that record visible again.
  ready_values_.clear();
}

void RecordingDNS::SetReady(const std::string& value, bool ready) {
  MutexLock lock(mu_);
  ready_values_[value] = ready;
}

void RecordingDNS::FailRemove(Error err) {
  MutexLock lock(mu_);
  remove_error_ = std::move(err);
}

std::vector<std::string> RecordingDNS::Calls() const {
  MutexLock lock(mu_);
  return calls_;
}

void RecordingDNS::ClearCalls() {
  MutexLock lock(mu_);
  calls_.clear();
}

}  // namespace quarnel::certificates::testing
