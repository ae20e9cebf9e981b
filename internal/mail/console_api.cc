/*
 * Serves the console's e-mail routes by turning each request into calls on the mail settings, the
 * mail service, the installed extensions or the extension host, and writing the outcome as JSON.
 * Routes() binds each path to a handler, and the small structs with their JsonFields functions
 * give the wire form of bodies and replies. Handlers share one pattern: check that the needed
 * service exists, read the body, act, and return at the first failure, so one reply is written per
 * path. The default-provider routes work on the settings directly and do not need the mail
 * service, while the template routes do.
 */
#include "mail/console_api.h"

#include "base/strings.h"
#include "panel/reply.h"

namespace quarnel::mail {

namespace {

using panel::Caller;
using panel::writeErr;
using panel::writeErrAs;

// Used both ways: the body that chooses a default provider and the reply that reports it. An empty
// ext_id means none is chosen.
struct ExtIDBody {
  std::string ext_id;
};
// One field list per type, found by overload: f receives each JSON name with a reference to the
// member, so the name strings here are the wire contract with the console.
template <class F>
void JsonFields(F& f, ExtIDBody& b) {
  f("ext_id", b.ext_id);
}

struct DefaultSet {
  bool ok = true;
  std::string ext_id;
};
template <class F>
void JsonFields(F& f, DefaultSet& b) {
  f("ok", b.ok);
  f("ext_id", b.ext_id);
}

// Body of both test sends. emailTest also encodes it again as the input of the provider's "test"
// call, so renaming the field changes that call too.
struct ToBody {
  std::string to;
};
template <class F>
void JsonFields(F& f, ToBody& b) {
  f("to", b.to);
}

struct TemplateBody {
  std::string subject;
  std::string html;
};
template <class F>
void JsonFields(F& f, TemplateBody& b) {
  f("subject", b.subject);
  f("html", b.html);
}

// provider_ext is empty when no default provider is set.
struct TemplatesReply {
  std::vector<Template> templates;
  std::string provider_ext;
  std::string portal_link;
};
template <class F>
void JsonFields(F& f, TemplatesReply& r) {
  f("templates", r.templates);
  f("provider_ext", r.provider_ext);
  f("portal_link", r.portal_link);
}

struct TestReply {
  bool ok = true;
  std::string subject;
  std::string provider;
  std::string message_id;
};
template <class F>
void JsonFields(F& f, TestReply& r) {
  f("ok", r.ok);
  f("subject", r.subject);
  f("provider", r.provider);
  f("message_id", r.message_id);
}

constexpr std::string_view kNoService = "mail service unavailable";

}  // namespace

Result<bool> extImplements(const Context& ctx, marketplace::ExtensionStore& extensions, std::string_view ext_id,
                           std::string_view contract) {
  // A failed listing is returned as an error, so callers can tell "could not look" from "does not
  // implement it".
  Result<std::vector<marketplace::InstalledExtension>> installed = extensions.ListInstalled(ctx);
  if (!installed.ok()) return installed.error();
  for (const marketplace::InstalledExtension& ext : *installed) {
    // The first entry with this id and the status "installed" decides the answer; entries with
    // another status are passed over.
    if (ext.ExtID == ext_id && ext.Status == "installed") return marketplace::implementsContract(ext, contract);
  }
  return false;
}

Values sampleValues(const Template& t, std::string_view portal_link) {
  const Values samples = {
      {"name", "Jane Doe"},
      {"org", "Example Co"},
      {"plan", "Professional"},
      {"amount", "$29.00"},
      {"due_date", "2026-10-01"},
      {"invoice", "inv_example000000"},
      {"username", "jane@example.com"},
      {"role", "owner"},
      {"hostname", "app.example.com"},
      {"setup_link", "https://app.example.com:16001/setup/3c5e0f2a9b7d41e8"},
      {"expires", "2026-10-01 12:00 UTC"},
      {"link", std::string(portal_link)},
  };
  Values out;
  // Walks the template's own fields, not the samples: samples the template does not declare are
  // left out, and a declared field without a sample is still present, as an empty string.
  for (const Field& f : t.Fields) {
    auto it = samples.find(f.Key);
    out[f.Key] = it == samples.end() ? "" : it->second;
  }
  return out;
}

// The handlers capture this, so the object must outlive the routes it returns. They ignore the
// Caller argument.
std::vector<panel::Route> MailConsoleAPI::Routes() {
  return {
      {"GET /api/providers/email/default", [this](auto& w, auto& r, const Caller&) { emailDefault(w, r); }},
      {"POST /api/providers/email/default", [this](auto& w, auto& r, const Caller&) { setEmailDefault(w, r); }},
      {"POST /api/providers/email/test", [this](auto& w, auto& r, const Caller&) { emailTest(w, r); }},
      {"GET /api/settings/emails", [this](auto& w, auto& r, const Caller&) { emailTemplates(w, r); }},
      {"PUT /api/settings/emails/{key}", [this](auto& w, auto& r, const Caller&) { setEmailTemplate(w, r); }},
      {"DELETE /api/settings/emails/{key}", [this](auto& w, auto& r, const Caller&) { resetEmailTemplate(w, r); }},
      {"POST /api/settings/emails/{key}/test", [this](auto& w, auto& r, const Caller&) { testEmailTemplate(w, r); }},
  };
}

// A failed read is reported, not shown as "no provider": the console would
// offer to choose one over the one chosen.
void MailConsoleAPI::emailDefault(http::ResponseWriter& w, http::Request& r) {
  Result<std::optional<std::string>> id = settings_.GetSetting(r.Ctx(), kDefaultProviderKey);
  if (!id.ok()) return panel::writeStoreErr(w, r, id.error());
  // A setting never stored and one stored empty look the same to the console: both give an empty
  // ext_id.
  panel::writeJSON(w, ExtIDBody{id->value_or("")});
}

void MailConsoleAPI::setEmailDefault(http::ResponseWriter& w, http::Request& r) {
  ExtIDBody body;
  // A true result ends the handler with nothing more written; the other handlers that take a body
  // do the same.
  if (panel::readJSON(w, r, body)) return;
  // An empty id skips the provider check and is stored as it is, which clears the default:
  // emailDefault then replies with an empty ext_id and emailTest answers 400.
  if (!body.ext_id.empty()) {
    Result<bool> provider = extImplements(r.Ctx(), extensions_, body.ext_id, kProviderContract);
    if (!provider.ok()) return panel::writeBadGateway(w, r, provider.error());
    if (!*provider) return writeErr(w, 400, "not an installed email provider");
  }
  if (Error err = settings_.SetSetting(r.Ctx(), kDefaultProviderKey, body.ext_id)) {
    return panel::writeBadGateway(w, r, err);
  }
  panel::writeJSON(w, DefaultSet{true, body.ext_id});
}

void MailConsoleAPI::emailTest(http::ResponseWriter& w, http::Request& r) {
  ToBody body;
  if (panel::readJSON(w, r, body)) return;
  Result<std::optional<std::string>> id = settings_.GetSetting(r.Ctx(), kDefaultProviderKey);
  if (!id.ok()) return panel::writeBadGateway(w, r, id.error());
  // Checked ahead of the extension host, so a missing choice of provider gives 400 even when no
  // host is available. Unset and empty count alike.
  if (!*id || (*id)->empty()) return writeErr(w, 400, ErrNoDefaultProvider.message());
  if (invoke_ == nullptr) return panel::writeBadGateway(w, r, exthost::ErrNoExtensionHost);
  // The decoded body is encoded afresh, so only the "to" field reaches the extension, whatever
  // else the console sent.
  Result<std::string> reply = invoke_->Invoke(r.Ctx(), exthost::ExtensionCall{**id, "test", json::Encode(body)});
  if (!reply.ok()) return panel::writeBadGateway(w, r, reply.error());
  // The provider's own answer, unread: the console shows it as it is.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(*reply);
}

void MailConsoleAPI::emailTemplates(http::ResponseWriter& w, http::Request& r) {
  if (mail_ == nullptr) return writeErr(w, 503, kNoService);
  Result<std::vector<Template>> templates = mail_->Templates(r.Ctx());
  if (!templates.ok()) return panel::writeStoreErr(w, r, templates.error());
  Result<std::optional<std::string>> provider = mail_->DefaultProvider(r.Ctx());
  if (!provider.ok()) return panel::writeStoreErr(w, r, provider.error());
  panel::writeJSON(w, TemplatesReply{std::move(*templates), provider->value_or(""), mail_->PortalLink()});
}

void MailConsoleAPI::setEmailTemplate(http::ResponseWriter& w, http::Request& r) {
  if (mail_ == nullptr) return writeErr(w, 503, kNoService);
  TemplateBody body;
  if (panel::readJSON(w, r, body)) return;
  // An error from Set is answered with 400, while resetEmailTemplate answers an error from Reset
  // with 404.
  if (Error err = mail_->Set(r.Ctx(), r.PathValue("key"), body.subject, body.html)) return writeErrAs(w, r, 400, err);
  panel::writeJSON(w, panel::OkReply{});
}

void MailConsoleAPI::resetEmailTemplate(http::ResponseWriter& w, http::Request& r) {
  if (mail_ == nullptr) return writeErr(w, 503, kNoService);
  if (Error err = mail_->Reset(r.Ctx(), r.PathValue("key"))) return writeErrAs(w, r, 404, err);
  panel::writeJSON(w, panel::OkReply{});
}

void MailConsoleAPI::testEmailTemplate(http::ResponseWriter& w, http::Request& r) {
  if (mail_ == nullptr) return writeErr(w, 503, kNoService);
  ToBody body;
  if (panel::readJSON(w, r, body)) return;
  // Surrounding whitespace is dropped before the check, and the trimmed address is the one used
  // for sending. An address that was only spaces is therefore refused as empty.
  const std::string to(TrimSpace(body.to));
  if (to.empty() || to.find('@') == std::string::npos) {
    return writeErr(w, 400, "a recipient email address is required");
  }
  const std::string key(r.PathValue("key"));
  // Three outcomes are kept apart: a failed read is a store error, an empty optional is an unknown
  // key and gives 404, and a template supplies the fields for the sample values.
  Result<std::optional<Template>> t = mail_->Get(r.Ctx(), key);
  if (!t.ok()) return panel::writeStoreErr(w, r, t.error());
  if (!*t) return writeErr(w, 404, "no such email template");
  // Filled in by Send; the reply takes the subject, provider and message id from it.
  Delivery d;
  if (Error err = mail_->Send(r.Ctx(), key, to, "", sampleValues(**t, mail_->PortalLink()), d)) {
    // A missing default provider is something the console user can put right, so it gets 400 with
    // its own message; other send errors are reported as a bad gateway.
    if (Is(err, ErrNoDefaultProvider)) return writeErr(w, 400, err.message());
    return panel::writeBadGateway(w, r, err);
  }
  panel::writeJSON(w, TestReply{true, d.Subject, d.Provider, d.MessageID});
}

}  // namespace quarnel::mail
