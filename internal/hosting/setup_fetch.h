// The setup-claim poll's one request: a GET of an instance's health address
// that can reach that instance alone. The interface lets a test answer from
// a loopback server; HTTPSetupFetch is the engine's. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/tls.h"

namespace quarnel::hosting {

// The most of a health reply that is read; the rest is left unread.
inline constexpr size_t kSetupReplyMax = 65536;

// Where the poll may go: the url names host (the instance's host name) or ip
// (its address) and nothing else is ever dialled.
struct SetupFetchTarget {
  std::string URL;
  std::string Host;
  std::string IP;
};

class SetupFetch {
 public:
  virtual ~SetupFetch() = default;
  // At most kSetupReplyMax bytes of the body, whatever the status; failing
  // to get a reply (also in time) is an error.
  virtual Result<std::string> Get(const Context& ctx, const SetupFetchTarget& target) = 0;
};

// One http::Client per request: the host name resolves to the instance's
// address only, every other address is refused before it is dialled,
// redirects are answered as they are, and the call is limited to 5 seconds.
class HTTPSetupFetch final : public SetupFetch {
 public:
  // roots empty: the system's.
  explicit HTTPSetupFetch(http::CertPool roots = {}, std::chrono::nanoseconds timeout = std::chrono::seconds(5))
      : roots_(std::move(roots)), timeout_(timeout) {}
  Result<std::string> Get(const Context& ctx, const SetupFetchTarget& target) override;

 private:
  const http::CertPool roots_;
  const std::chrono::nanoseconds timeout_;
};

}  // namespace quarnel::hosting
