#include "marketplace/public_routes.h"

#include "base/json.h"

namespace quarnel::marketplace {

namespace {

// What "http_request" is given, members in this order.
struct PublicRequest {
  std::string method, path, query;
};
template <class F>
void JsonFields(F& f, PublicRequest& p) {
  f("method", p.method);
  f("path", p.path);
  f("query", p.query);
}

struct PublicReply {
  int64_t status = 0;
  std::string content_type, body, redirect, error;
};
template <class F>
void JsonFields(F& f, PublicReply& p) {
  f("status", p.status);
  f("content_type", p.content_type);
  f("body", p.body);
  f("redirect", p.redirect);
  f("error", p.error);
}

}  // namespace

Error PublicRoutes::Refresh(const Context& ctx) {
  Result<std::vector<HTTPContribution>> rows = store_.ListExtensionHTTP(ctx);
  if (!rows.ok()) return rows.error();
  std::vector<std::string> prefixes;
  for (HTTPContribution& h : *rows) prefixes.push_back(std::move(h.Prefix));
  WriterLock lock(mu_);
  prefixes_ = std::move(prefixes);
  return Error();
}

bool PublicRoutes::MayMatch(std::string_view path) const {
  if (host_ == nullptr) return false;
  ReaderLock lock(mu_);
  for (const std::string& p : prefixes_) {
    if (path.starts_with(p)) return true;
  }
  return false;
}

std::function<bool(const http::Request&)> PublicRoutes::RunsInline(
    std::function<bool(const http::Request&)> inner) const {
  return [this, inner = std::move(inner)](const http::Request& r) {
    return inner(r) && !(r.Method() == "GET" && MayMatch(r.Path()));
  };
}

http::Handler PublicRoutes::Handler(http::Handler app) {
  return [this, app = std::move(app)](http::ResponseWriter& w, http::Request& r) {
    // On the I/O thread only requests that cannot match arrive here.
    if (r.Method() == "GET" && MayMatch(r.Path())) {
      if (std::optional<std::string> ext = matchPublicHTTP(r.Ctx(), r.Path())) return servePublicExt(w, r, *ext);
    }
    app(w, r);
  };
}

std::optional<std::string> PublicRoutes::matchPublicHTTP(const Context& ctx, std::string_view path) {
  Result<std::vector<HTTPContribution>> rows = store_.ListExtensionHTTP(ctx);
  if (!rows.ok()) return std::nullopt;
  // The longest prefix wins; of equal ones the first.
  const HTTPContribution* best = nullptr;
  for (const HTTPContribution& h : *rows) {
    if (path.starts_with(h.Prefix) && (best == nullptr || h.Prefix.size() > best->Prefix.size())) best = &h;
  }
  if (best == nullptr) return std::nullopt;
  Result<std::optional<InstalledExtension>> row = store_.InstalledByID(ctx, best->ExtID);
  if (!row.ok() || !*row || (*row)->Status != kStatusInstalled) return std::nullopt;
  return best->ExtID;
}

void PublicRoutes::servePublicExt(http::ResponseWriter& w, http::Request& r, const std::string& ext_id) {
  w.Header().Set("Access-Control-Allow-Origin", "*");
  // The pages are served on the console's origin: sandboxed, their scripts
  // run in an origin of their own, which holds no console cookie and which
  // the console's API does not answer as a signed-in user.
  w.Header().Set("Content-Security-Policy", kPublicPagePolicy);
  // Each waiter holds a console worker: beyond the bound, fail at once.
  if (held_.fetch_add(1) >= kMaxHeld) {
    held_.fetch_sub(1);
    return http::ErrorText(w, 502, "extension did not answer");
  }
  const std::string payload = json::Encode(PublicRequest{"GET", std::string(r.Path()), std::string(r.RawQuery())});
  Result<std::string> reply = host_->InvokePublic(r.Ctx(), ext_id, "http_request", broker_for_(ext_id), payload);
  held_.fetch_sub(1);
  if (!reply.ok()) return http::ErrorText(w, 502, "extension did not answer");
  PublicReply out;
  Result<json::Value> doc = json::Parse(*reply);
  if (!doc.ok() || doc->kind() != json::Kind::kObject || json::Decode(*reply, out) ||
      (out.status != 0 && (out.status < 100 || out.status > 999))) {
    return http::ErrorText(w, 502, "extension answered garbage");
  }
  if (!out.redirect.empty()) return http::Redirect(w, r, out.redirect, 302);
  if (!out.error.empty() && out.status == 0) return http::ErrorText(w, 404, out.error);
  w.Header().Set("Content-Type", out.content_type.empty() ? "text/html; charset=utf-8" : out.content_type);
  w.WriteHeader(out.status == 0 ? 200 : static_cast<int>(out.status));
  (void)w.Write(out.body);  // a client gone away is no one's to tell
}

}  // namespace quarnel::marketplace
