// How the error-reporting client hands a finished envelope to the network.
// The production transport is the project's HTTP client; tests may supply
// their own. Implementations must be safe to call from the client's sender
// thread while other threads construct clients.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quarnel::obs {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The collector's answer, as far as the client acts on it.
struct Delivery {
  int status = 0;
  std::string retry_after;  // the "Retry-After" header, seconds
};

class Transport {
 public:
  virtual ~Transport() = default;
  // POSTs body to url with the given header fields. Returns when answered,
  // when the exchange fails, or when ctx ends (its deadline bounds the send).
  virtual Result<Delivery> Send(const Context& ctx, const std::string& url, const HeaderList& headers,
                                const std::string& body) = 0;
};

// The project's HTTP client (HTTPS verified against the system's roots).
std::shared_ptr<Transport> DefaultTransport();

}  // namespace quarnel::obs
