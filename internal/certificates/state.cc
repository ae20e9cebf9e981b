/*
 * Converts the record of one host between memory and JSON text, and applies the rules for host
 * names and state file names. Both directions pass through StateFile, which mirrors State but
 * carries the request as base64, because raw DER bytes are not text. Host names should go through
 * NormalizeHost before they are checked or hashed, or two spellings of one host would get
 * different files.
 */
#include "certificates/state.h"

#include "base/encoding.h"
#include "base/json.h"
#include "base/openssl.h"
#include "base/utf8.h"

namespace quarnel::certificates {

namespace {

// The file's form of the records, where the request is text.
struct PendingFile {
  std::string key_pem;
  std::string csr;
  std::optional<Order> order;
};

template <class F>
void JsonFields(F& f, PendingFile& p) {
  f("key_pem", p.key_pem);
  f("csr", p.csr);
  f("order", p.order, json::kOmitEmpty);
}

// ToFile fills this by position, so the order of the members matters. An empty host or scope is
// still written; the other members are left out when empty.
struct StateFile {
  std::string host;
  std::string scope;
  bool retired = false;
  std::optional<Material> current;
  std::optional<PendingFile> pending;
  int64_t retry_at = 0;
};

template <class F>
void JsonFields(F& f, StateFile& s) {
  f("host", s.host);
  f("scope", s.scope);
  f("retired", s.retired, json::kOmitEmpty);
  f("current", s.current, json::kOmitEmpty);
  f("pending", s.pending, json::kOmitEmpty);
  f("retry_at", s.retry_at, json::kOmitEmpty);
}

const Error ErrRequestNotBase64 = Error::New("certificate state: the request is not base64");

StateFile ToFile(const State& state) {
  StateFile file{state.Host, state.Scope, state.Retired, state.Current, std::nullopt, state.RetryAt};
  if (state.Pending) {
    file.pending = PendingFile{state.Pending->KeyPEM, Base64Encode(state.Pending->CSR), state.Pending->Order};
  }
  return file;
}

}  // namespace

std::string EncodeState(const State& state) { return json::Encode(ToFile(state)); }

Error DecodeState(std::string_view text, State& state) {
  // Starting from the present state is what keeps members the text does not name: without a
  // retry_at key, RetryAt stays as it was.
  StateFile file = ToFile(state);
  if (Error err = json::Decode(text, file)) return err;
  std::optional<certificates::Pending> pending;
  if (file.pending) {
    std::optional<std::string> csr = Base64Decode(file.pending->csr);
    if (!csr) return ErrRequestNotBase64;
    pending = certificates::Pending{std::move(file.pending->key_pem), std::move(*csr), std::move(file.pending->order)};
  }
  // Assigned last, after the JSON and the base64 have both decoded, so a failed decode leaves the
  // caller's state untouched.
  state = State{std::move(file.host),    std::move(file.scope), file.retired,
                std::move(file.current), std::move(pending),    file.retry_at};
  return Error();
}

std::string NormalizeHost(std::string_view host) {
  // Drops a single dot: "shop.example.com.." keeps one, and "." becomes empty.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return utf8::Lower(host);
}

// An empty name fails for want of a dot, as "localhost" does; "*.example.com" has dots but fails
// on the star.
bool ConcreteHost(std::string_view host) {
  return host.find_first_of("/\\ \n\r*") == std::string_view::npos && host.find('.') != std::string_view::npos;
}

std::string StateFileName(std::string_view scope, std::string_view host) {
  std::string key(scope);
  // Without the separator, scope "a" with "b.example.com" and scope "ab" with ".example.com" would
  // both hash "ab.example.com".
  key.push_back('\0');
  key.append(host);
  return ossl::Sha256Hex(key) + ".json";
}

}  // namespace quarnel::certificates
