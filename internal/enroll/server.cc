/*
 * Registers the bootstrap routes, answers enrolments and agent downloads, and builds the matching
 * shell commands. An enrolment passes the address's failure limit and parsing, then looks for a
 * certificate already handed over; failing that, the token is resolved to a pending node, the
 * request is signed and the result committed. Thanks to that order a retry with the same token,
 * key and device text gets the stored certificate back instead of a second one. Requests share the
 * store, the fixed settings and the failure count kept per client host.
 */
#include "enroll/server.h"

#include <ctime>
#include <exception>

#include "base/encoding.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "enroll/install_script.h"
#include "enroll/store.h"
#include "fleet/nodes_store.h"
#include "http/jsonapi.h"
#include "http/serve_content.h"
#include "store/store.h"

namespace quarnel::enroll {

namespace {

constexpr size_t kEnrollBodyLimit = 65536;

// Raw text from the body; enroll trims each field before use, so stray spaces change no hash or
// comparison. Only node_id and token are refused when empty: an empty device_fp is accepted, and a
// later recovery must then send it empty too.
struct EnrollRequest {
  std::string node_id;
  std::string token;
  std::string csr_b64;
  std::string device_fp;
};
template <class F>
void JsonFields(F& f, EnrollRequest& r) {
  // These strings are the names on the wire and must match what agents send; the members can be
  // renamed freely.
  f("node_id", r.node_id);
  f("token", r.token);
  f("csr_b64", r.csr_b64);
  f("device_fp", r.device_fp);
}

// Both certificates are PEM text wrapped once more in Base64.
struct EnrollResponse {
  std::string agent_cert_b64;
  std::string ca_cert_b64;
  std::string expires_at;
};
template <class F>
void JsonFields(F& f, EnrollResponse& r) {
  f("agent_cert_b64", r.agent_cert_b64);
  f("ca_cert_b64", r.ca_cert_b64);
  f("expires_at", r.expires_at);
}

// The service's replies: JSON with HTML-special characters escaped and a
// trailing line feed; failures {"error": message}.
template <typename T>
void writeJSON(http::ResponseWriter& w, const T& v) {
  http::WriteJSON(w, v);
}
void writeErr(http::ResponseWriter& w, int status, std::string_view message) { http::WriteError(w, status, message); }

// A handler whose exceptions end here: the outer guard would report the
// request's path, which holds a token or a handle.
http::Handler contained(std::string pattern, std::shared_ptr<const log::Logger> log,
                        std::function<void(http::ResponseWriter&, http::Request&)> fn) {
  return [pattern = std::move(pattern), log = std::move(log), fn = std::move(fn)](http::ResponseWriter& w,
                                                                                  http::Request& r) {
    try {
      fn(w, r);
    } catch (const std::exception& e) {
      // The pattern is logged with its placeholder, as in "{token}", so the real value stays out
      // of the log.
      log->Error("enroll: handler failed", {{"route", pattern}, {"err", std::string(e.what())}});
      http::ErrorText(w, 500, "internal error");
    } catch (...) {
      log->Error("enroll: handler failed", {{"route", pattern}});
      http::ErrorText(w, 500, "internal error");
    }
  };
}

}  // namespace

std::string ExpiryText(int64_t unix_seconds) {
  std::time_t secs = static_cast<std::time_t>(unix_seconds);
  struct tm tm {};
  // gmtime_r fills the caller's struct; plain gmtime shares one between request threads.
  gmtime_r(&secs, &tm);
  char buf[32];
  // A four-digit year gives 20 characters, which fits in 32. For a text that did not fit, strftime
  // returns 0 and the result would be empty.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

// The store, clock and random source are kept by reference and must outlive the server. agents_
// reads settings_, not the moved-from argument, which relies on settings_ being declared first. A
// null log falls back to the default one.
Server::Server(store::Store& st, Settings settings, const TimeSource& time, RandomSource& random,
               std::shared_ptr<const log::Logger> log)
    : store_(st),
      settings_(std::move(settings)),
      agents_(settings_.AgentDir),
      time_(time),
      random_(random),
      log_(log ? std::move(log) : log::Default()) {}

// The handlers capture this, so the server must outlive the mux. The first pattern refused ends
// the loop, with the earlier ones already registered.
Error Server::Routes(http::Mux& mux) {
  struct Entry {
    const char* pattern;
    void (Server::*fn)(http::ResponseWriter&, http::Request&);
  };
  const Entry entries[] = {
      {"GET /bootstrap/install/{token}", &Server::install},
      {"GET /bootstrap/node/{bid}", &Server::bootstrapNode},
      {"GET /bootstrap/agent/{arch}", &Server::serveAgent},
      {"POST /bootstrap/enroll", &Server::enroll},
  };
  for (const Entry& e : entries) {
    // The member pointer is copied into the handler because the entries table is gone once Routes
    // returns.
    auto fn = [this, m = e.fn](http::ResponseWriter& w, http::Request& r) { (this->*m)(w, r); };
    if (Error err = mux.Handle(e.pattern, contained(e.pattern, log_, fn))) return err;
  }
  return Error();
}

std::string Server::InstallCommand(std::string_view token) const {
  // The qualifier selects the free function; unqualified, the name would find this member.
  return enroll::InstallCommand(settings_.PublicURL, token);
}

std::string Server::BootstrapCommand(std::string_view handle) const {
  return enroll::BootstrapCommand(settings_.PublicURL, handle);
}

namespace {

// The host of the peer's "host:port", by which failures are counted.
std::string clientHost(const http::Request& r) {
  // Dropping the port makes every connection from one host share a count. An address that does not
  // split is counted whole.
  Result<netaddr::HostPort> hp = netaddr::SplitHostPort(r.RemoteAddr(), true);
  return hp.ok() ? hp->host : std::string(r.RemoteAddr());
}

}  // namespace

bool Server::refuseFailingAddress(http::ResponseWriter& w, const http::Request& r, bool script) {
  // Zero means the address may go on; any other value is the wait in seconds, the unit Retry-After
  // takes.
  const int64_t wait = failures_.Over(clientHost(r), nowSeconds());
  if (wait == 0) return false;
  w.Header().Set("Retry-After", std::to_string(wait));
  if (script) {
    http::ErrorText(w, 429, "# too many failed attempts from this address — try again later");
  } else {
    writeErr(w, 429, "too many failed attempts; try again later");
  }
  return true;
}

void Server::countFailure(const http::Request& r) { failures_.Add(clientHost(r), nowSeconds()); }

Result<fleet::Node> Server::pendingByToken(const Context& ctx, std::string_view token) {
  std::string_view trimmed = TrimSpace(token);
  if (trimmed.empty()) return enroll::ErrEnrollmentRecoveryDenied;
  // Tokens are looked up by hash. The lookup's own error is passed on unchanged, so that enroll
  // can tell an unknown token from a failed read.
  Result<fleet::Node> node = fleet::NodeStore(store_, {}).NodeByEnrollToken(ctx, fleet::HashToken(trimmed));
  if (!node.ok()) return node.error();
  // An expiry of zero or less means the token has no time limit.
  const bool live = node->EnrollExpires <= 0 || node->EnrollExpires >= nowSeconds();
  if (node->Status != "pending" || !live) return enroll::ErrEnrollmentRecoveryDenied;
  return node;
}

void Server::enroll(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.Ctx();
  // Checked first, so that a refused address costs no body read and no store access.
  if (refuseFailingAddress(w, r, false)) return;
  EnrollRequest req;
  Result<std::string> body = r.ReadBody(kEnrollBodyLimit);
  if (!body.ok() || json::Decode(*body, req)) return writeErr(w, 400, "bad request");
  const std::string node_id(TrimSpace(req.node_id));
  const std::string token(TrimSpace(req.token));
  const std::string device_fp(TrimSpace(req.device_fp));
  if (node_id.empty() || token.empty()) {
    countFailure(r);
    return writeErr(w, 401, "invalid enrollment credentials");
  }
  // A malformed request is answered 400 and, unlike a wrong token, does not count against the
  // address.
  std::optional<std::string> csr_pem = Base64Decode(TrimSpace(req.csr_b64));
  if (!csr_pem) return writeErr(w, 400, "invalid CSR");
  Result<std::string> key_hash = ca::CSRPublicKeyHash(*csr_pem);
  if (!key_hash.ok()) return writeErr(w, 400, "invalid CSR");
  // The recovery and the node lookup both go by this hash of the trimmed token, so the two must
  // trim alike.
  const std::string token_hash = fleet::HashToken(token);

  auto reply = [&](const enroll::IssuedCert& cert) {
    w.Header().Set("Cache-Control", "no-store");
    writeJSON(w, EnrollResponse{Base64Encode(cert.PEM), Base64Encode(settings_.CA.CertPEM), ExpiryText(cert.NotAfter)});
  };
  auto recover = [&]() {
    return enroll::EnrollmentStore(store_).RecoverNodeEnrollment(ctx, node_id, token_hash, *key_hash, device_fp);
  };

  // Tried before the token because a commit clears the token from the node: an agent that lost the
  // first reply can be served only from the hand-over row. For a first enrolment, denied is the
  // normal answer.
  Result<enroll::IssuedCert> recovered = recover();
  if (recovered.ok()) return reply(*recovered);
  if (!Is(recovered.error(), enroll::ErrEnrollmentRecoveryDenied)) {
    log_->Warn("enroll: recovery read failed", {{"node", node_id}, {"err", recovered.error()}});
    return writeErr(w, 502, "could not read enrollment");
  }

  Result<fleet::Node> node = pendingByToken(ctx, token);
  // An unknown or unusable token goes on to the check below. Other errors are the store's own, so
  // they give 502 and are not held against the address.
  if (!node.ok() && !Is(node.error(), fleet::ErrNoSuchNode) && !Is(node.error(), enroll::ErrEnrollmentRecoveryDenied)) {
    log_->Warn("enroll: token lookup failed", {{"node", node_id}, {"err", node.error()}});
    return writeErr(w, 502, "could not read enrollment token");
  }
  // A live token belonging to another node is treated just like an unknown one.
  if (!node.ok() || node->ID != node_id) {
    // A concurrent request of the same agent may have spent the token.
    Result<enroll::IssuedCert> again = recover();
    if (again.ok()) return reply(*again);
    if (Is(again.error(), enroll::ErrEnrollmentRecoveryDenied)) {
      countFailure(r);
      return writeErr(w, 401, "invalid or spent enroll token");
    }
    log_->Warn("enroll: recovery read failed", {{"node", node_id}, {"err", again.error()}});
    return writeErr(w, 502, "could not recover enrollment");
  }

  // Signing comes before any write, so a rejected request leaves the token unspent. The name
  // signed is the stored node's ID, and the validity is 24 * 90 hours, or 90 days.
  Result<ca::SignedCert> signed_cert =
      ca::SignCSR(settings_.CA.CertPEM, settings_.CA.KeyPEM, *csr_pem, node->ID, kAgentCertValidity, nowSeconds());
  if (!signed_cert.ok()) return writeErr(w, 400, "CSR rejected");
  const enroll::IssuedCert cert{signed_cert->CertPEM, signed_cert->Fingerprint, signed_cert->NotAfter};
  Error committed = enroll::EnrollmentStore(store_).CommitNodeEnrollment(ctx, *node, *key_hash, device_fp, cert);
  // The certificate leaves only once it is recorded; otherwise the node would hold one that the
  // store does not know.
  if (!committed) return reply(cert);
  // Another request changed the node after it was read here. The certificate just signed is
  // dropped: the winner's is returned if key and device text match, and 409 if they do not.
  if (Is(committed, enroll::ErrEnrollmentRaced)) {
    Result<enroll::IssuedCert> winner = recover();
    if (winner.ok()) return reply(*winner);
    if (Is(winner.error(), enroll::ErrEnrollmentRecoveryDenied)) {
      return writeErr(w, 409, "enrollment completed with different credentials");
    }
    log_->Warn("enroll: recovery read failed", {{"node", node_id}, {"err", winner.error()}});
    return writeErr(w, 502, "could not recover enrollment");
  }
  log_->Warn("enroll: commit failed", {{"node", node_id}, {"err", committed}});
  writeErr(w, 502, "could not record enrollment");
}

void Server::serveAgent(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kMissing = "no agent binary for this architecture";
  // The request's text reaches the file system only through PathOf; an empty result is answered
  // 404.
  const std::string path = agents_.PathOf(r.PathValue("arch"));
  if (path.empty()) return http::ErrorText(w, 404, kMissing);
  // Binaries are large and nodes may be slow: the download must not hold a
  // console worker, nor be cut by the console's whole-reply limit.
  http::StreamFile(w, r, path, "application/octet-stream", kMissing);
}

}  // namespace quarnel::enroll
