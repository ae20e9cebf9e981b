// Test seams of the certificate manager: an issuer over the one test
// authority (http::testing::TestCA) and a DNS that records what it is asked.
// For tests only (library quarnel_certificates_testing); both are safe to
// call from several threads, and each setting holds until changed.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/time_source.h"
#include "certificates/issuer.h"
#include "http/testing_tls.h"

namespace quarnel::certificates::testing {

inline constexpr char kTestIssuerID[] = "test-issuer";
// Leaves start this long before the issuer's current second, as issuers
// backdate them, so a caller whose instant was taken a moment before the
// issuer signed still finds them valid.
inline constexpr std::chrono::seconds kBackdate{60};

class TestIssuer : public Provider {
 public:
  TestIssuer(const http::testing::TestCA& ca, const TimeSource& time) : ca_(ca), time_(time) {}

  Result<Order> Begin(const Context& ctx, std::string_view host, std::string_view csr_der) override;
  Result<std::string> Finish(const Context& ctx, const Order& order, std::string_view csr_der) override;
  Error Revoke(const Context& ctx, const Material& material) override;

  void SetLifetime(std::chrono::seconds lifetime);
  // An empty error lets the calls succeed again.
  void FailBegin(Error err);
  void FailFinish(Error err);
  // Changes every later order before Begin answers it (whose default has
  // one challenge for the host, "proof-N" for the Nth Begin).
  void EditOrders(std::function<void(Order&)> edit);
  // Leaves name host instead of the order's.
  void SignFor(std::string host);
  // Runs inside every Begin, before it answers.
  void OnBegin(std::function<void()> fn);

  // The requests Begin was given, in order.
  std::vector<std::string> Begins() const;
  int Finishes() const;
  std::vector<Material> Revoked() const;

 private:
  const http::testing::TestCA& ca_;
  const TimeSource& time_;
  mutable Mutex mu_;
  std::chrono::seconds lifetime_ QUARNEL_GUARDED_BY(mu_){std::chrono::hours(24 * 90)};
  Error begin_error_ QUARNEL_GUARDED_BY(mu_);
  Error finish_error_ QUARNEL_GUARDED_BY(mu_);
  std::function<void(Order&)> edit_ QUARNEL_GUARDED_BY(mu_);
  std::string sign_for_ QUARNEL_GUARDED_BY(mu_);
  std::function<void()> on_begin_ QUARNEL_GUARDED_BY(mu_);
  std::vector<std::string> begins_ QUARNEL_GUARDED_BY(mu_);
  std::map<std::string, std::string> order_hosts_ QUARNEL_GUARDED_BY(mu_);  // url -> host
  int finishes_ QUARNEL_GUARDED_BY(mu_) = 0;
  std::vector<Material> revoked_ QUARNEL_GUARDED_BY(mu_);
};

class RecordingDNS : public DNS {
 public:
  Error Present(const Context& ctx, const Challenge& challenge) override;
  Result<bool> Ready(const Context& ctx, const Challenge& challenge) override;
  Error Remove(const Context& ctx, const Challenge& challenge) override;

  // Whether records can be seen: every one, or the one with this value.
  void SetReady(bool ready);
  void SetReady(const std::string& value, bool ready);
  void FailRemove(Error err);

  // "present NAME VALUE", "ready NAME VALUE", "remove NAME VALUE" in the
  // order asked.
  std::vector<std::string> Calls() const;
  void ClearCalls();

 private:
  mutable Mutex mu_;
  bool ready_ QUARNEL_GUARDED_BY(mu_) = true;
  std::map<std::string, bool> ready_values_ QUARNEL_GUARDED_BY(mu_);
  Error remove_error_ QUARNEL_GUARDED_BY(mu_);
  std::vector<std::string> calls_ QUARNEL_GUARDED_BY(mu_);
};

}  // namespace quarnel::certificates::testing
