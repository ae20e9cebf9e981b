#include <chrono>

#include "http/client.h"
#include "obs/transport.h"

namespace quarnel::obs {

namespace {

class HTTPTransport final : public Transport {
 public:
  HTTPTransport() : client_(Options()) {}

  Result<Delivery> Send(const Context& ctx, const std::string& url, const HeaderList& headers,
                        const std::string& body) override {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url;
    for (const auto& [name, value] : headers) req.header.Add(name, value);
    req.body = body;
    Result<http::ClientResponse> resp = client_.Do(ctx, req);
    if (!resp) return resp.error();
    return Delivery{resp->status, std::string(resp->header.Get("Retry-After"))};
  }

 private:
  static http::ClientOptions Options() {
    http::ClientOptions o;
    o.connect_timeout = std::chrono::seconds(5);
    // The collector answers with a short JSON id; anything more is not read.
    o.max_response_bytes = 64 * 1024;
    // An envelope is never re-posted elsewhere: a redirect is an answer.
    o.redirect = http::NoRedirects();
    return o;
  }

  http::Client client_;
};

}  // namespace

std::shared_ptr<Transport> DefaultTransport() { return std::make_shared<HTTPTransport>(); }

}  // namespace quarnel::obs
