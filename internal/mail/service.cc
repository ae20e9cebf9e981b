/*
 * Turns a template key or a finished mail into one call of the provider extension's "send". Send
 * resolves the template through Get, renders subject and body, and passes both to Deliver, which
 * looks up the provider and reads its reply. Template texts and the provider id are read from the
 * settings on each call, so a change holds from the next mail on. Set and Reset write the same
 * rows that resolve reads.
 */
#include "mail/service.h"

#include "base/json.h"
#include "base/strings.h"

namespace quarnel::mail {

namespace {

// The JSON value stored under a template's settings key. A member left out decodes as empty, which
// resolve takes as "keep the built-in text".
struct Override {
  std::string subject;
  std::string html;
};

template <class F>
void JsonFields(F& f, Override& o) {
  // These names are the stored format for writing and reading alike; renaming one would lose that
  // text from rows already saved.
  f("subject", o.subject);
  f("html", o.html);
}

// A subject is one header line: a line break in it, from a template or a
// customer's name, must not reach a sender that writes it as it stands.
std::string oneLine(std::string_view subject) {
  // Each break becomes one blank, so "a\r\nb" gives two blanks between the letters.
  std::string out(subject);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

struct SendRequest {
  std::string to, to_name, subject, html, category;
};

template <class F>
void JsonFields(F& f, SendRequest& r) {
  f("to", r.to);
  f("to_name", r.to_name);
  f("subject", r.subject);
  f("html", r.html);
  f("category", r.category);
}

struct SendReply {
  // Optional, so that a reply without "ok" differs from one saying false; only the latter refuses.
  std::optional<bool> ok;
  std::string message_id;
  std::string error;
};

template <class F>
void JsonFields(F& f, SendReply& r) {
  f("ok", r.ok);
  f("message_id", r.message_id);
  f("error", r.error);
}

std::string templateSetting(std::string_view key) { return std::string(kTemplateKeyPrefix) + std::string(key); }

}  // namespace

Error noSuchTemplate(std::string_view key) { return Errorf("%w: %s", ErrNoSuchTemplate, key); }

Result<Template> Service::resolve(const Context& ctx, const Template& builtin) const {
  Template t = builtin;
  if (settings_ == nullptr) return t;
  Result<std::optional<std::string>> stored = settings_->GetSetting(ctx, templateSetting(t.Key));
  if (!stored.ok()) return stored.error();
  if (!*stored || (*stored)->empty()) return t;
  Override o;
  // Decode yields an error for text that is no JSON, no object or has a member of the wrong type.
  if (json::Decode(**stored, o)) return t;  // not an override: the built-in texts stand
  // Trimming serves the test for blankness only; the text taken over keeps its outer blanks.
  if (!TrimSpace(o.subject).empty()) t.Subject = o.subject;
  if (!TrimSpace(o.html).empty()) t.HTML = o.html;
  t.Customized = true;
  return t;
}

Result<std::vector<Template>> Service::Templates(const Context& ctx) const {
  std::vector<Template> out;
  for (const Template& builtin : BuiltinTemplates()) {
    Result<Template> t = resolve(ctx, builtin);
    // One failed read fails the whole list rather than showing a built-in text as current.
    if (!t.ok()) return t.error();
    out.push_back(std::move(*t));
  }
  return out;
}

Result<std::optional<Template>> Service::Get(const Context& ctx, std::string_view key) const {
  const Template* builtin = builtinTemplate(key);
  if (builtin == nullptr) return std::optional<Template>();
  Result<Template> t = resolve(ctx, *builtin);
  if (!t.ok()) return t.error();
  return std::optional<Template>(std::move(*t));
}

Error Service::Set(const Context& ctx, std::string_view key, std::string_view subject, std::string_view html) const {
  if (builtinTemplate(key) == nullptr) return noSuchTemplate(key);
  if (TrimSpace(subject).empty()) return ErrSubjectRequired;
  if (settings_ == nullptr) return ErrNoSettings;
  return settings_->SetSetting(ctx, templateSetting(key),
                               json::Encode(Override{std::string(subject), std::string(html)}));
}

Error Service::Reset(const Context& ctx, std::string_view key) const {
  if (builtinTemplate(key) == nullptr) return noSuchTemplate(key);
  if (settings_ == nullptr) return ErrNoSettings;
  // Writes an empty value instead of removing the row; resolve counts both as no override.
  return settings_->SetSetting(ctx, templateSetting(key), "");
}

Result<std::optional<std::string>> Service::DefaultProvider(const Context& ctx) const {
  if (settings_ == nullptr) return std::optional<std::string>();
  Result<std::optional<std::string>> stored = settings_->GetSetting(ctx, kDefaultProviderKey);
  if (!stored.ok()) return stored.error();
  if (!*stored || (*stored)->empty()) return std::optional<std::string>();
  return *stored;
}

std::string Service::PortalLink() const {
  std::string_view base = public_url_;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/portal";
}

Error Service::Send(const Context& ctx, std::string_view key, std::string_view to, std::string_view to_name,
                    const Values& values, Delivery& out) const {
  // Cleared first, so a Delivery used again carries nothing over when the template lookup fails.
  out = Delivery{};
  Result<std::optional<Template>> t = Get(ctx, key);
  if (!t.ok()) return t.error();
  if (!*t) return noSuchTemplate(key);
  Values escaped;
  // The body is HTML, so a "<" in a value must not become markup; the subject is plain text and
  // takes the raw values.
  for (const auto& [k, v] : values) escaped.emplace(k, HTMLEscape(v));
  const std::string subject = Render((*t)->Subject, values);
  return Deliver(ctx, to, to_name, subject, Render((*t)->HTML, escaped), key, out);
}

Error Service::Deliver(const Context& ctx, std::string_view to, std::string_view to_name, std::string_view subject,
                       std::string_view html, std::string_view category, Delivery& out) const {
  // Subject and then Provider are filled before the checks that follow, so a failed mail can still
  // be recorded with what was known.
  out = Delivery{oneLine(subject), "", ""};
  Result<std::optional<std::string>> provider = DefaultProvider(ctx);
  if (!provider.ok()) return provider.error();
  if (!*provider) return ErrNoDefaultProvider;
  out.Provider = **provider;
  if (invoke_ == nullptr) return ErrNoInvoker;
  if (TrimSpace(to).empty()) return ErrRecipientRequired;

  SendRequest req{std::string(to), std::string(to_name), out.Subject, std::string(html), std::string(category)};
  Result<std::string> reply = invoke_->Invoke(ctx, exthost::ExtensionCall{out.Provider, "send", json::Encode(req)});
  if (!reply.ok()) return reply.error();
  SendReply r;
  // Reset because a failed decode may have filled some members; the mail then counts as accepted
  // without an id.
  if (json::Decode(*reply, r)) r = SendReply{};  // an unreadable reply counts as an empty one
  // Tested before "ok", so {"ok":true,"error":"quota"} is a refusal with the message "quota".
  if (!r.error.empty()) return Error::Marked(Error::New(r.error), ErrProviderRefused);
  if (r.ok.has_value() && !*r.ok) return ErrProviderRefused;
  out.MessageID = r.message_id;
  return Error();
}

}  // namespace quarnel::mail
