// The two seams of the certificate manager: the issuer that turns a request
// into a certificate (Provider) and the DNS that publishes its proof of
// control (DNS), with the records they exchange. Implementations must be
// safe to call from several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "certificates/material.h"

namespace quarnel::certificates {

// Issuers report these, possibly wrapped; the manager tests them with Is().
inline const Error ErrPending = Error::New("TLS certificate issuance is pending", ErrorKind::kUnavailable);
inline const Error ErrRejected = Error::New("TLS certificate order was rejected");

// One TXT record to publish: a fully qualified name and its value.
struct Challenge {
  std::string Name;
  std::string Value;
  friend bool operator==(const Challenge&, const Challenge&) = default;
};

template <class F>
void JsonFields(F& f, Challenge& c) {
  f("name", c.Name);
  f("value", c.Value);
}

struct Order {
  std::string Issuer;  // set by the Provider to find the same issuer again
  std::string URL;     // the issuer's reference; never empty in a usable order
  std::vector<Challenge> Challenges;
  friend bool operator==(const Order&, const Order&) = default;
};

template <class F>
void JsonFields(F& f, Order& o) {
  f("issuer", o.Issuer, json::kOmitEmpty);
  f("url", o.URL);
  f("challenges", o.Challenges);
}

class Provider {
 public:
  virtual ~Provider() = default;
  // Starts an order for host from a PKCS#10 request in DER.
  virtual Result<Order> Begin(const Context& ctx, std::string_view host, std::string_view csr_der) = 0;
  // The certificate PEM once the order's challenges are published;
  // ErrPending while not finished, ErrRejected when refused.
  virtual Result<std::string> Finish(const Context& ctx, const Order& order, std::string_view csr_der) = 0;
  virtual Error Revoke(const Context& ctx, const Material& material) = 0;
};

class DNS {
 public:
  virtual ~DNS() = default;
  // Publishes the record; called again on every attempt, so it must be
  // idempotent.
  virtual Error Present(const Context& ctx, const Challenge& challenge) = 0;
  // Whether the published record can be seen yet.
  virtual Result<bool> Ready(const Context& ctx, const Challenge& challenge) = 0;
  virtual Error Remove(const Context& ctx, const Challenge& challenge) = 0;
};

}  // namespace quarnel::certificates
