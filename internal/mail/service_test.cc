// The mail service over fake settings and a scripted extension host.
#include "mail/service.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>

#include <nlohmann/json.hpp>

#include "exthost/testing_invoker.h"

namespace quarnel::mail {
namespace {

// Settings in a map; `fail` makes every read fail as a lost database would.
class MapSettings : public Settings {
 public:
  // A stored empty value comes back as a present, empty string, distinct from a missing key, so
  // tests can set up both.
  Result<std::optional<std::string>> GetSetting(const Context&, std::string_view key) override {
    if (fail) return Error::New("settings: connection lost");
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // Does not look at `fail`: writes succeed even while reads fail. A second write to a key
  // replaces the first.
  Error SetSetting(const Context&, std::string_view key, std::string_view value) override {
    values[std::string(key)] = std::string(value);
    return Error();
  }
  std::map<std::string, std::string> values;
  bool fail = false;
};

// An extension host whose "send" answers `reply` (or fails with `err`) and
// keeps each call.
class Provider {
 public:
  // The callback holds `this` and reads reply and err at the time of the call, so a test may set
  // them after construction, but a Provider must stay where it was built.
  Provider()
      : invoker_([this](const Context&, const exthost::ExtensionCall& call) -> Result<std::string> {
          // Kept before the error check, so a call that fails still counts in calls.
          calls.push_back(call);
          if (err) return err;
          return reply;
        }) {}
  exthost::Invoker* invoker() { return &invoker_; }
  std::vector<exthost::ExtensionCall> calls;
  std::string reply = "{}";
  Error err;

 private:
  // Declared last, so the members its callback uses exist before it and outlive it.
  exthost::ScriptedInvoker invoker_;
};

const Context kCtx = Context::Background();

// Pins the table order and the JSON shape of a template, along with the mapping from event types
// to template keys.
TEST(MailTemplates, ListTheEightInTableOrderWithTheirPlaceholders) {
  MapSettings settings;
  // No invoker is needed, since listing templates only reads settings.
  Service svc(&settings, nullptr, "https://cp.example.com");
  Result<std::vector<Template>> list = svc.Templates(kCtx);
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> keys;
  for (const Template& t : *list) keys.push_back(t.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"signup_welcome", "account_created", "instance_ready", "invoice_issued",
                                            "payment_received", "overdue", "suspended", "terminated"}));
  for (const Template& t : *list) {
    // Encoded and parsed again, because the checks are on the JSON a reader gets and not on the
    // struct.
    nlohmann::json j = nlohmann::json::parse(json::Encode(t));
    std::vector<std::string> fields;
    for (const auto& f : j["fields"]) fields.push_back(f["key"]);
    // "placeholders" must repeat the keys of "fields" in the same order, so the two lists cannot
    // drift apart.
    EXPECT_EQ(j["placeholders"], fields) << t.Key;
    // instance_ready is the one template without a trigger, and its JSON leaves the member out
    // rather than giving it empty.
    EXPECT_EQ(j.contains("trigger"), t.Key != "instance_ready") << t.Key;
    EXPECT_TRUE(t.HTML.starts_with("<p>Hi {{name}},</p>")) << t.Key;
    // The members in field order, "placeholders" right after "customized".
    std::vector<std::string> members;
    // A plain nlohmann::json sorts its members by name, which would hide their order; ordered_json
    // keeps it as written.
    const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(json::Encode(t));
    for (auto it = ordered.begin(); it != ordered.end(); ++it) members.push_back(it.key());
    std::vector<std::string> want = {"key", "name", "description", "trigger", "fields", "subject", "html",
                                     "customized", "placeholders"};
    // Index 3 is "trigger", absent from the JSON when the template has none.
    if (t.Trigger.empty()) want.erase(want.begin() + 3);
    EXPECT_EQ(members, want) << t.Key;
  }
  EXPECT_EQ(TemplateFor("invoice.issued"), "invoice_issued");
  EXPECT_EQ(TemplateFor("subscription.hold.placed"), "suspended");
  // An event type that has no template gives nothing, not an empty key.
  EXPECT_EQ(TemplateFor("node.enrolled"), std::nullopt);
}

// Shows that Customized follows whether the stored value decodes as an override, not whether a
// text really changed: "{}" counts as customized though both texts stay built-in.
TEST(MailTemplates, OverridesResolveAgainstTheBuiltInTexts) {
  // Expected texts come from the table itself, so rewording the built-in mail does not break the
  // test.
  const Template& builtin = *builtinTemplate("overdue");
  struct Case {
    std::string label;
    std::optional<std::string> stored;  // nothing: no row
    std::string subject, html;
    bool customized;
  };
  const Case cases[] = {
      {"no row", std::nullopt, builtin.Subject, builtin.HTML, false},
      {"an empty value is no override", "", builtin.Subject, builtin.HTML, false},
      {"a subject and an empty html", R"({"subject":"Pay up","html":""})", "Pay up", builtin.HTML, true},
      {"both texts", R"({"subject":"S","html":"<p>H</p>"})", "S", "<p>H</p>", true},
      {"blank texts keep the built-in ones", R"({"subject":"  ","html":"\n"})", builtin.Subject, builtin.HTML, true},
      {"an empty object", "{}", builtin.Subject, builtin.HTML, true},
      {"not JSON", "subject: hi", builtin.Subject, builtin.HTML, false},
      {"not an object", R"(["S","H"])", builtin.Subject, builtin.HTML, false},
      {"members of the wrong type", R"({"subject":7})", builtin.Subject, builtin.HTML, false},
  };
  for (const Case& c : cases) {
    MapSettings settings;
    // Written straight into the map, since Set would refuse a blank subject and could not store
    // malformed text.
    if (c.stored) settings.values["email.tpl.overdue"] = *c.stored;
    Service svc(&settings, nullptr, "");
    Result<std::optional<Template>> t = svc.Get(kCtx, "overdue");
    ASSERT_TRUE(t.ok() && *t) << c.label;
    EXPECT_EQ((*t)->Subject, c.subject) << c.label;
    EXPECT_EQ((*t)->HTML, c.html) << c.label;
    EXPECT_EQ((*t)->Customized, c.customized) << c.label;
  }
}

// Each refusal is checked before the first successful write, so the empty map proves that none of
// them stored anything.
TEST(MailTemplates, SetResetAndTheirRefusals) {
  MapSettings settings;
  Service svc(&settings, nullptr, "");
  EXPECT_EQ(svc.Set(kCtx, "nope", "S", "").message(), "no such email template: nope");
  EXPECT_TRUE(Is(svc.Set(kCtx, "nope", "S", ""), ErrNoSuchTemplate));
  EXPECT_EQ(KindOf(svc.Set(kCtx, "nope", "S", "")), ErrorKind::kNotFound);
  // A blank subject is refused even with a good body, while the empty html further down is
  // accepted.
  EXPECT_EQ(svc.Set(kCtx, "overdue", " \t", "<p>x</p>"), ErrSubjectRequired);
  EXPECT_EQ(KindOf(ErrSubjectRequired), ErrorKind::kInvalid);
  EXPECT_EQ(svc.Reset(kCtx, "nope").message(), "no such email template: nope");
  EXPECT_TRUE(settings.values.empty());

  // Stored exactly as sent, untrimmed.
  ASSERT_FALSE(svc.Set(kCtx, "overdue", " Late {{invoice}} ", ""));
  // Compared as parsed JSON, so member order and spacing in the stored text do not matter.
  EXPECT_EQ(nlohmann::json::parse(settings.values["email.tpl.overdue"]),
            (nlohmann::json{{"subject", " Late {{invoice}} "}, {"html", ""}}));
  EXPECT_TRUE((*svc.Get(kCtx, "overdue"))->Customized);

  // An Error is true when it holds a failure, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(svc.Reset(kCtx, "overdue"));
  // The row now holds an empty value, and Get must treat it like a missing one.
  Result<std::optional<Template>> got = svc.Get(kCtx, "overdue");
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ((*got)->Subject, builtinTemplate("overdue")->Subject);
  EXPECT_FALSE((*got)->Customized);
  // Keys match by exact case: "Overdue" is unknown, which Get reports as nothing and not as an
  // error.
  EXPECT_EQ(svc.Get(kCtx, "Overdue")->has_value(), false);
}

// A closed placeholder without a value vanishes, an unclosed one stays as text, and inserted
// values are not rendered again: "{{a}}" with a = "{{b}}" gives "{{b}}" even though b has a value.
TEST(MailRender, PlaceholdersAndWhatIsLeftOfThem) {
  struct Case {
    std::string text;
    Values values;
    std::string want;
  };
  // In "{{{{a}}}}" the placeholder runs from the first opening pair to the first closing pair; its
  // key "{{a" has no value, so only the last "}}" is left.
  const Case cases[] = {
      {"Hi {{name}},", {}, "Hi ,"},
      {"Hi {{name}},", {{"name", "Ann"}}, "Hi Ann,"},
      {"a {{x}} b", {}, "a  b"},
      {"keep {{ this and {{more", {}, "keep {{ this and {{more"},
      {"cut {{a}} then {{ open", {}, "cut  then {{ open"},
      {"{{a}}{{a}}", {{"a", "1"}}, "11"},
      {"{{{{a}}}}", {}, "}}"},
      {"{{a}}", {{"a", "{{b}}"}, {"b", "x"}}, "{{b}}"},
      {"", {{"a", "1"}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.text, c.values), c.want) << c.text;
}

// Amounts are in hundredths: 5 gives 0.05. An empty currency reads as US dollars, codes match in
// either case, and others follow the amount in capitals.
TEST(MailMoney, AmountsAndCurrencies) {
  struct Case {
    int64_t minor;
    std::string currency, want;
  };
  // INT64_MIN has no positive counterpart in int64_t, so these rows guard the way the sign is
  // taken off; the minus goes before the dollar sign.
  const Case cases[] = {
      {2900, "usd", "$29.00"},
      {2900, "", "$29.00"},
      {-150, "USD", "-$1.50"},
      {5, "eur", "0.05 EUR"},
      {-150, "eur", "-1.50 EUR"},
      {0, "", "$0.00"},
      {INT64_MAX, "", "$92233720368547758.07"},
      {INT64_MIN, "", "-$92233720368547758.08"},
      {INT64_MIN, "chf", "-92233720368547758.08 CHF"},
  };
  for (const Case& c : cases) EXPECT_EQ(Money(c.minor, c.currency), c.want) << c.minor << " " << c.currency;
}

// Walks Send through its outcomes and checks, for each, the error, the number of provider calls
// and how far the Delivery was filled.
TEST(MailSend, DeliveryToTheDefaultProvider) {
  // The defaults describe a mail that is accepted, so a row names only what differs from that.
  struct Case {
    std::string label{};
    std::string key = "payment_received";
    std::string to = "ann@example.com";
    std::string provider = "mailer";  // "email.default_ext"; empty: none
    bool fail_reads = false;
    bool no_invoker = false;
    std::string reply = "{}";
    Error call_err{};
    std::string want_err{};  // empty: accepted
    size_t want_calls = 1;
    std::string want_message_id{};
    // Stays "mailer" for failures that come after the provider was found, such as a blank
    // recipient or a missing host.
    std::string want_provider = "mailer";
  };
  const Error trapped = Error::New("extension trapped", ErrorKind::kUnavailable);
  // A reply is a refusal only with an error text or an explicit false, so "{}" and unreadable text
  // both count as accepted. Rows expecting zero calls fail before the provider is reached.
  const Case cases[] = {
      {.label = "accepted with a message id", .reply = R"({"message_id":"m1"})", .want_message_id = "m1"},
      {.label = "an empty reply is accepted", .reply = "{}"},
      {.label = "a reply that is no JSON is accepted", .reply = "sent!"},
      {.label = "ok true", .reply = R"({"ok":true,"message_id":"m2"})", .want_message_id = "m2"},
      {.label = "ok false", .reply = R"({"ok":false})", .want_err = "the provider did not accept the message"},
      {.label = "an error wins over ok", .reply = R"({"ok":true,"error":"quota"})", .want_err = "quota"},
      {.label = "the call itself fails", .call_err = trapped, .want_err = "extension trapped"},
      {.label = "unknown template",
       .key = "nope",
       .want_err = "no such email template: nope",
       .want_calls = 0,
       .want_provider = ""},
      {.label = "no default provider",
       .provider = "",
       .want_err = "no default email provider configured",
       .want_calls = 0,
       .want_provider = ""},
      {.label = "a blank recipient", .to = " \t ", .want_err = "recipient is required", .want_calls = 0},
      {.label = "no extension host", .no_invoker = true, .want_err = "extension host unavailable", .want_calls = 0},
      // A lost database must not pass for "no override" or "no provider".
      {.label = "settings unreadable",
       .fail_reads = true,
       .want_err = "settings: connection lost",
       .want_calls = 0,
       .want_provider = ""},
  };
  for (const Case& c : cases) {
    MapSettings settings;
    // The row without a provider stores an empty value rather than no row, which DefaultProvider
    // must count as none set.
    settings.values["email.default_ext"] = c.provider;
    settings.fail = c.fail_reads;
    Provider provider;
    provider.reply = c.reply;
    provider.err = c.call_err;
    Service svc(&settings, c.no_invoker ? nullptr : provider.invoker(), "https://cp.example.com/");
    Delivery d;
    Error err = svc.Send(kCtx, c.key, c.to, "Ann", {{"amount", "$1.00"}, {"invoice", "inv_1"}}, d);
    // An accepted mail yields an empty Error, compared here as an empty message.
    EXPECT_EQ(err ? err.message() : "", c.want_err) << c.label;
    EXPECT_EQ(provider.calls.size(), c.want_calls) << c.label;
    EXPECT_EQ(d.MessageID, c.want_message_id) << c.label;
    EXPECT_EQ(d.Provider, c.want_provider) << c.label;
    // The subject is rendered before the provider is looked up, so it is present even without one.
    // An unknown template or a failed read stops earlier, and those rows are left out.
    if (c.key == "payment_received" && !c.fail_reads) {
      EXPECT_EQ(d.Subject, "Payment received \u2014 $1.00") << c.label;
    }
  }
}

// Callers must be able to tell failures apart without reading their texts, which a provider may
// choose freely.
TEST(MailSend, ErrorsAreToldApartByIdentity) {
  MapSettings settings;
  Service svc(&settings, nullptr, "");
  Delivery d;
  Error err = svc.Send(kCtx, "overdue", "a@b", "", {}, d);
  EXPECT_EQ(err, ErrNoDefaultProvider);
  // The same service sees the new provider at once, since it keeps no copy of the settings; the
  // next failure is then the missing host.
  settings.values["email.default_ext"] = "mailer";
  err = svc.Send(kCtx, "overdue", "a@b", "", {}, d);
  EXPECT_TRUE(Is(err, exthost::ErrNoExtensionHost));

  Provider provider;
  provider.reply = R"({"error":"mailbox full"})";
  Service with_host(&settings, provider.invoker(), "");
  err = with_host.Send(kCtx, "overdue", "a@b", "", {}, d);
  // The message is the provider's own, yet the error still answers to the general refusal and has
  // its kind.
  EXPECT_TRUE(Is(err, ErrProviderRefused));
  EXPECT_EQ(err.message(), "mailbox full");
  EXPECT_EQ(KindOf(err), ErrorKind::kUnavailable);
}

// Follows one value through both renderings: raw in the subject, escaped in the body.
TEST(MailSend, TheRequestCarriesTheRenderedMailAndEscapesValuesInTheBodyOnly) {
  MapSettings settings;
  settings.values["email.default_ext"] = "mailer";
  settings.values["email.tpl.overdue"] = R"({"subject":"{{org}} owes {{amount}}","html":"<p>{{org}}</p>"})";
  Provider provider;
  Service svc(&settings, provider.invoker(), "");
  Delivery d;
  // The leading blank and the capitals in the address must survive; trimming is used only to find
  // out whether a recipient is blank.
  ASSERT_FALSE(svc.Send(kCtx, "overdue", " Ann@Example.com", "", {{"org", "<b>Tom & 'Jerry'\"</b>"}, {"amount", "$2"}},
                        d));
  ASSERT_EQ(provider.calls.size(), 1u);
  EXPECT_EQ(provider.calls[0].ExtID, "mailer");
  EXPECT_EQ(provider.calls[0].Verb, "send");
  nlohmann::json req = nlohmann::json::parse(provider.calls[0].Request);
  // The whole object is compared, so a member added to or dropped from the request fails here.
  EXPECT_EQ(req, (nlohmann::json{{"to", " Ann@Example.com"},
                                 {"to_name", ""},
                                 {"subject", "<b>Tom & 'Jerry'\"</b> owes $2"},
                                 {"html", "<p>&lt;b&gt;Tom &amp; &#39;Jerry&#39;&#34;&lt;/b&gt;</p>"},
                                 {"category", "overdue"}}));
  // The Delivery reports the same unescaped subject that the provider was given.
  EXPECT_EQ(d.Subject, "<b>Tom & 'Jerry'\"</b> owes $2");
}

// What the provider is handed: a subject on one line whatever the template
// or the values hold, and values that hold braces as the text they are.
TEST(MailSend, SubjectsAreOneLineAndValuesStayTheirText) {
  struct Case {
    std::string label, subject, html;
    Values values;
    std::string want_subject, want_html;
  };
  // "\r\n" turns into two blanks and a lone "\n" or "\r" into one. Only the subject is changed:
  // the body keeps the break its value brought along. A value such as "{{amount}}" must come out
  // literally, though amount has a value of its own.
  const Case cases[] = {
      {"a break in the template",
       "Hello\r\nBcc: x@evil.test",
       "<p>{{org}}</p>",
       {{"org", "Acme"}},
       "Hello  Bcc: x@evil.test",
       "<p>Acme</p>"},
      {"a break in a value",
       "{{org}} owes",
       "<p>{{org}}</p>",
       {{"org", "Acme\nBcc: x@evil.test"}},
       "Acme Bcc: x@evil.test owes",
       "<p>Acme\nBcc: x@evil.test</p>"},
      {"a lone carriage return", "a\rb", "", {}, "a b", ""},
      {"a value holding a placeholder",
       "{{org}} {{amount}}",
       "<p>{{org}} {{amount}}</p>",
       {{"org", "{{amount}}"}, {"amount", "$2"}},
       "{{amount}} $2",
       "<p>{{amount}} $2</p>"},
      {"a value holding an opening pair",
       "{{org}}: {{amount}}",
       "{{org}}{{amount}}",
       {{"org", "{{x"}, {"amount", "$2"}},
       "{{x: $2",
       "{{x$2"},
  };
  for (const Case& c : cases) {
    MapSettings settings;
    settings.values["email.default_ext"] = "mailer";
    // dump() escapes the line breaks, so they reach the service through JSON decoding, as they
    // would from a stored row.
    settings.values["email.tpl.overdue"] = nlohmann::json{{"subject", c.subject}, {"html", c.html}}.dump();
    Provider provider;
    Service svc(&settings, provider.invoker(), "");
    Delivery d;
    ASSERT_FALSE(svc.Send(kCtx, "overdue", "ann@example.com", "", c.values, d)) << c.label;
    ASSERT_EQ(provider.calls.size(), 1u) << c.label;
    nlohmann::json req = nlohmann::json::parse(provider.calls[0].Request);
    EXPECT_EQ(req["subject"], c.want_subject) << c.label;
    EXPECT_EQ(d.Subject, c.want_subject) << c.label;
    // An empty html leaves the built-in body in place, so that row has no expected body to
    // compare.
    if (!c.html.empty()) {
      EXPECT_EQ(req["html"], c.want_html) << c.label;
    }
  }
}

// With null settings, reads report nothing found while writes fail, so a change that cannot be
// kept is not taken for saved.
TEST(MailService, WithoutSettingsNothingIsFoundAndNothingIsStored) {
  Provider provider;
  Service svc(nullptr, provider.invoker(), "http://h//");
  EXPECT_EQ(svc.DefaultProvider(kCtx)->has_value(), false);
  EXPECT_FALSE((*svc.Get(kCtx, "terminated"))->Customized);
  EXPECT_EQ(svc.Set(kCtx, "terminated", "S", ""), ErrNoSettings);
  Delivery d;
  // The built-in template still resolves, so Send gets as far as the provider lookup and stops
  // there.
  EXPECT_EQ(svc.Send(kCtx, "terminated", "a@b", "", {}, d), ErrNoDefaultProvider);
  EXPECT_TRUE(provider.calls.empty());
}

// Zero, one and three trailing slashes must all lead to the same link.
TEST(MailService, PortalLinkHasOneSlashBeforePortal) {
  for (const char* url : {"https://cp.example.com", "https://cp.example.com/", "https://cp.example.com///"}) {
    EXPECT_EQ(Service(nullptr, nullptr, url).PortalLink(), "https://cp.example.com/portal") << url;
  }
  // An empty public URL gives a link relative to the host, not an error.
  EXPECT_EQ(Service(nullptr, nullptr, "").PortalLink(), "/portal");
}

}  // namespace
}  // namespace quarnel::mail
