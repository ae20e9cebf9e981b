// The engine's one transactional-mail service: the built-in templates with
// the operator's overrides, rendering, and the hand-off of a finished mail
// to the default e-mail provider extension. Built once at start-up and
// shared by the notifications job, the console and the setup-link notice;
// it holds no state of its own and takes no lock, so any thread may use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "exthost/invoker.h"
#include "mail/records.h"
#include "mail/templates.h"

namespace quarnel::mail {

inline constexpr std::string_view kDefaultProviderKey = "email.default_ext";
inline constexpr std::string_view kTemplateKeyPrefix = "email.tpl.";
inline constexpr std::string_view kProviderContract = "email-provider@1";

inline const Error ErrNoSuchTemplate = Error::New("no such email template", ErrorKind::kNotFound);
inline const Error ErrSubjectRequired = Error::New("subject is required", ErrorKind::kInvalid);
// Told apart from every other failure by identity.
inline const Error ErrNoDefaultProvider = Error::New("no default email provider configured", ErrorKind::kInvalid);
inline const Error ErrNoInvoker =
    Error::Marked(Error::New("extension host unavailable", ErrorKind::kUnavailable), exthost::ErrNoExtensionHost);
inline const Error ErrRecipientRequired = Error::New("recipient is required", ErrorKind::kInvalid);
// The provider answered but refused; a refusal with its own text wraps
// nothing and carries this identity.
inline const Error ErrProviderRefused =
    Error::New("the provider did not accept the message", ErrorKind::kUnavailable);

// Sends one templated mail; the Service is the engine's one.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual Error Send(const Context& ctx, std::string_view key, std::string_view to, std::string_view to_name,
                     const Values& values, Delivery& out) const = 0;
};

// Set and Reset of a service built without settings.
inline const Error ErrNoSettings = Error::New("mail settings unavailable", ErrorKind::kUnavailable);

class Service : public Sender {
 public:
  // settings and invoke may be null (no override or provider is ever found;
  // no extension can be called); both must outlive the service.
  Service(Settings* settings, exthost::Invoker* invoke, std::string public_url)
      : settings_(settings), invoke_(invoke), public_url_(std::move(public_url)) {}

  // Every built-in template resolved against its override, in table order.
  Result<std::vector<Template>> Templates(const Context& ctx) const;
  // The template of exactly that key, resolved; nothing for an unknown key.
  Result<std::optional<Template>> Get(const Context& ctx, std::string_view key) const;
  // Stores an override, the texts exactly as given; an empty html keeps the
  // built-in body.
  Error Set(const Context& ctx, std::string_view key, std::string_view subject, std::string_view html) const;
  // Drops an override.
  Error Reset(const Context& ctx, std::string_view key) const;
  // The default provider's extension id; nothing when none is set.
  Result<std::optional<std::string>> DefaultProvider(const Context& ctx) const;
  // The public URL without trailing "/", then "/portal": the value of "link".
  std::string PortalLink() const;

  // Renders the template (values HTML-escaped in the body only) and hands it
  // to the default provider with the template key as category.
  Error Send(const Context& ctx, std::string_view key, std::string_view to, std::string_view to_name,
             const Values& values, Delivery& out) const override;
  // Hands one finished mail to the default provider, line breaks of the
  // subject made blanks.
  Error Deliver(const Context& ctx, std::string_view to, std::string_view to_name, std::string_view subject,
                std::string_view html, std::string_view category, Delivery& out) const;

 private:
  Result<Template> resolve(const Context& ctx, const Template& builtin) const;

  Settings* const settings_;
  exthost::Invoker* const invoke_;
  const std::string public_url_;
};

// "no such email template: <key>", answering Is() for ErrNoSuchTemplate.
Error noSuchTemplate(std::string_view key);

}  // namespace quarnel::mail
