// The e-mail console routes behind the real console frame over a real,
// migrated database, with an admin, an operator and a viewer signed in and
// a provider that answers from a script.
#include "mail/console_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "exthost/testing_invoker.h"
#include "http/mux.h"
#include "http/testing_server.h"
#include "panel/frame.h"
#include "panel/sessions.h"
#include "panel/signin.h"
#include "panel/testing_console.h"
#include "testing/engine_db.h"
#include "users/store.h"

namespace quarnel::mail {
namespace {

using dovrindb::Lit;
using panel::testing::ConsoleClient;
using panel::testing::Reply;

using Console = panel::testing::GroupConsole;

// Sends requests to the mail routes one at a time and compares the status, the JSON reply and the
// stored default provider with what is expected. A request goes through callAs with the role's
// cookie into MailConsoleAPI, which works on the same store that the tests read and write through
// settings_. What the routes send ends in provider_, which notes the call in calls_ and answers
// with whatever reply_ holds at that moment. SetUp plants one extension for each way a choice of
// default provider can turn out. The rows of a case table share one database, so a row may rest on
// what earlier rows stored.
class MailAPITest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // lines below would go on to use a store that may not be there.
    if (HasFatalFailure()) return;
    sessions_ = std::make_unique<panel::Sessions>(*st_, "test session key", true, SystemTime());
    settings_ = std::make_unique<MailStore>(*st_);
    extensions_ = std::make_unique<marketplace::ExtensionStore>(*st_);
    // The service gets plain pointers and the fixture stays the owner. The members are declared in
    // the order they build on each other, so they are destroyed with the console first and the
    // provider last.
    service_ = std::make_unique<Service>(settings_.get(), &provider_, "https://cp.test/");
    api_ = std::make_unique<MailConsoleAPI>(service_.get(), *st_, *extensions_, &provider_);
    console_ = std::make_unique<Console>(*sessions_, *st_, *api_);
    // Each user is named after its role, so the role serves as login name and as key into
    // cookies_.
    for (const char* role : {"admin", "operator", "viewer"}) {
      Result<std::string> hash = auth::HashPassword("password-1");
      ASSERT_TRUE(hash.ok());
      ASSERT_TRUE(users::UserStore(*st_).CreateUser(ctx_, role, "", "", role, *hash, "test").ok());
      cookies_[role] = console_->client().Login(role, "password-1");
    }
    // Of the five extensions, "mailer" names the e-mail contract as its main one and "also" only
    // in its further list. The other three must be refused as default: "off" has the contract but
    // is disabled, "dns" has another contract, and "broken" has a manifest that does not parse.
    install("mailer", R"({"id":"mailer","implements":"email-provider@1"})", "installed");
    install("also", R"({"id":"also","implements":"dns-provider@1","also_implements":["email-provider@1"]})",
            "installed");
    install("off", R"({"id":"off","implements":"email-provider@1"})", "disabled");
    install("dns", R"({"id":"dns","implements":"dns-provider@1"})", "installed");
    install("broken", "not json", "installed");
  }
  void TearDown() override {
    // The console was built over the base fixture's store, so it goes before the base class tears
    // down.
    console_.reset();
    StoreDbTest::TearDown();
  }

  void install(const std::string& id, const std::string& manifest, const std::string& status) {
    // Writes the row directly, so that a disabled extension and an unreadable manifest can be
    // planted as they are. Lit turns each value into an SQL literal. Exec answers an Error that is
    // true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(conn().Exec(ctx_, Format("INSERT INTO marketplace_installed (ext_id, name, version, manifest, status, "
                                          "params, installed_at, updated_at) VALUES (%s, %s, '1.0.0', %s, %s, '{}', "
                                          "1, 1)",
                                          Lit(id), Lit(id), Lit(manifest), Lit(status))));
  }
  Reply callAs(const std::string& role, const std::string& method, const std::string& path,
               const std::string& body = "") {
    // A role without a login gets an empty cookie here, because operator[] adds a missing key with
    // an empty string. The signed-out case with role "" relies on this.
    return console_->client().Call(method, path, cookies_[role], body);
  }
  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return callAs("admin", method, path, body);
  }
  void setDefault(const std::string& ext) {
    // Goes past the route and its check that the extension is an installed e-mail provider, so a
    // test can start with a default without making a request.
    ASSERT_FALSE(settings_->SetSetting(ctx_, kDefaultProviderKey, ext));
  }

  std::vector<exthost::ExtensionCall> calls_;
  std::string reply_ = R"({"ok":true,"message_id":"m-1"})";
  // The lambda reads reply_ at each call, so a test can change the answer between two requests. It
  // also uses calls_, and both are declared before provider_ and so outlive it.
  exthost::ScriptedInvoker provider_{[this](const Context&, const exthost::ExtensionCall& c) -> Result<std::string> {
    calls_.push_back(c);
    return reply_;
  }};
  std::unique_ptr<panel::Sessions> sessions_;
  std::unique_ptr<MailStore> settings_;
  std::unique_ptr<marketplace::ExtensionStore> extensions_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<MailConsoleAPI> api_;
  std::unique_ptr<Console> console_;
  std::map<std::string, std::string> cookies_;
};

TEST_F(MailAPITest, TheRoutesAnswerAsTheConsoleExpects) {
  struct Case {
    std::string label;
    std::string method, path, body;
    int status;
    // A default-constructed json is null, which leaves only the status to be checked.
    nlohmann::json want;        // the whole reply, when not null
    // An empty string is a real expectation here, namely that no default is set, so "-" is needed
    // to mean "do not look".
    std::string default_after;  // "email.default_ext" afterwards, when not "-"
    std::string role = "admin";
  };
  // The order matters. The default is cleared, then set to "also", survives five refused requests,
  // and ends as "mailer", which the later test sends need. The override stored for "overdue" has
  // the subject "Late {{invoice}}", and the later test of that template shows it filled in as
  // "Late inv_example000000". That row also sends the recipient with blanks around it and still
  // succeeds.
  const Case cases[] = {
      {"clearing the default", "POST", "/api/providers/email/default", R"({"ext_id":""})", 200,
       {{"ok", true}, {"ext_id", ""}}, ""},
      {"the cleared default reads empty", "GET", "/api/providers/email/default", "", 200, {{"ext_id", ""}}, ""},
      {"a template test without a provider", "POST", "/api/settings/emails/overdue/test", R"({"to":"a@b.test"})", 400,
       {{"error", "no default email provider configured"}}, ""},
      {"a provider test without a provider", "POST", "/api/providers/email/test", R"({"to":"a@b.test"})", 400,
       {{"error", "no default email provider configured"}}, ""},
      {"a provider named only among the further contracts", "POST", "/api/providers/email/default",
       R"({"ext_id":"also"})", 200, {{"ok", true}, {"ext_id", "also"}}, "also"},
      {"a disabled provider", "POST", "/api/providers/email/default", R"({"ext_id":"off"})", 400,
       {{"error", "not an installed email provider"}}, "also"},
      {"an unknown extension", "POST", "/api/providers/email/default", R"({"ext_id":"ghost"})", 400,
       {{"error", "not an installed email provider"}}, "also"},
      {"another contract", "POST", "/api/providers/email/default", R"({"ext_id":"dns"})", 400,
       {{"error", "not an installed email provider"}}, "also"},
      {"a manifest that does not read", "POST", "/api/providers/email/default", R"({"ext_id":"broken"})", 400,
       {{"error", "not an installed email provider"}}, "also"},
      {"a body that is no JSON", "POST", "/api/providers/email/default", "{", 400, {{"error", "bad request"}}, "also"},
      {"the default provider", "POST", "/api/providers/email/default", R"({"ext_id":"mailer"})", 200,
       {{"ok", true}, {"ext_id", "mailer"}}, "mailer"},
      {"a blank subject", "PUT", "/api/settings/emails/overdue", R"({"subject":"  ","html":"x"})", 400,
       {{"error", "subject is required"}}, "-"},
      {"an unknown template", "PUT", "/api/settings/emails/nope", R"({"subject":"S"})", 400,
       {{"error", "no such email template: nope"}}, "-"},
      {"an override", "PUT", "/api/settings/emails/overdue", R"({"subject":"Late {{invoice}}","html":""})", 200,
       {{"ok", true}}, "-"},
      {"resetting an unknown template", "DELETE", "/api/settings/emails/nope", "", 404,
       {{"error", "no such email template: nope"}}, "-"},
      {"resetting a template without override", "DELETE", "/api/settings/emails/terminated", "", 200, {{"ok", true}},
       "-"},
      {"a recipient without @", "POST", "/api/settings/emails/overdue/test", R"({"to":"nobody"})", 400,
       {{"error", "a recipient email address is required"}}, "-"},
      {"a blank recipient", "POST", "/api/settings/emails/overdue/test", R"({"to":"  "})", 400,
       {{"error", "a recipient email address is required"}}, "-"},
      {"testing an unknown template", "POST", "/api/settings/emails/nope/test", R"({"to":"a@b.test"})", 404,
       {{"error", "no such email template"}}, "-"},
      {"testing the override", "POST", "/api/settings/emails/overdue/test", R"({"to":" a@b.test "})", 200,
       {{"ok", true}, {"subject", "Late inv_example000000"}, {"provider", "mailer"}, {"message_id", "m-1"}}, "-",
       "operator"},
      {"testing payment_received", "POST", "/api/settings/emails/payment_received/test", R"({"to":"a@b.test"})", 200,
       {{"ok", true}, {"subject", "Payment received \u2014 $29.00"}, {"provider", "mailer"}, {"message_id", "m-1"}},
       "-"},
  };
  for (const Case& c : cases) {
    Reply r = callAs(c.role, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
    if (!c.want.is_null()) {
      // Both sides are JSON values, so the order of the keys in the reply does not matter.
      EXPECT_EQ(r.body, c.want) << c.label;
    }
    if (c.default_after != "-") {
      // A key that was never set and one set to the empty string both compare as "".
      EXPECT_EQ(settings_->GetSetting(ctx_, kDefaultProviderKey)->value_or(""), c.default_after) << c.label;
    }
  }
}

TEST_F(MailAPITest, TheListShowsEightTemplatesAndWhichAreEdited) {
  setDefault("mailer");
  ASSERT_EQ(call("PUT", "/api/settings/emails/suspended", R"({"subject":"Paused","html":""})").status, 200);
  Reply r = call("GET", "/api/settings/emails");
  ASSERT_EQ(r.status, 200) << r.body;
  // Fatal, because the checks below pick a template by its position.
  ASSERT_EQ(r.body["templates"].size(), 8u);
  EXPECT_EQ(r.body["provider_ext"], "mailer");
  EXPECT_EQ(r.body["portal_link"], "https://cp.test/portal");
  for (const auto& t : r.body["templates"]) {
    // The right side is a bool, so this demands true for "suspended" and false for the other
    // seven.
    EXPECT_EQ(t["customized"], t["key"] == "suspended") << t["key"];
    EXPECT_TRUE(t.contains("placeholders")) << t["key"];
  }
  EXPECT_EQ(r.body["templates"][6]["subject"], "Paused");

  ASSERT_EQ(call("DELETE", "/api/settings/emails/suspended").status, 200);
  r = call("GET", "/api/settings/emails");
  EXPECT_EQ(r.body["templates"][6]["customized"], false);
  // After the reset the built-in subject is back, and the list shows it with its placeholder
  // unfilled.
  EXPECT_EQ(r.body["templates"][6]["subject"], "Your {{plan}} subscription is suspended");
}

TEST_F(MailAPITest, ATemplateTestPassesOnlyTheTemplatesOwnFields) {
  setDefault("mailer");
  ASSERT_EQ(call("POST", "/api/settings/emails/payment_received/test", R"({"to":"a@b.test"})").status, 200);
  ASSERT_EQ(calls_.size(), 1u);
  // Request is the JSON text handed to the extension, so these checks see what a provider would
  // get.
  nlohmann::json req = nlohmann::json::parse(calls_[0].Request);
  EXPECT_EQ(req["to"], "a@b.test");
  EXPECT_EQ(req["to_name"], "");
  EXPECT_EQ(req["category"], "payment_received");
  const std::string html = req["html"];
  EXPECT_NE(html.find("Hi Jane Doe,"), std::string::npos) << html;
  EXPECT_NE(html.find("invoice inv_example000000"), std::string::npos) << html;

  Values values = sampleValues(*builtinTemplate("payment_received"), "L");
  std::vector<std::string> keys;
  for (const auto& [k, v] : values) keys.push_back(k);
  // The whole list is compared, so a sample value that payment_received gains or loses fails here.
  // The names stand in alphabetical order.
  EXPECT_EQ(keys, (std::vector<std::string>{"amount", "invoice", "name", "org"}));
  EXPECT_TRUE(sampleValues(*builtinTemplate("instance_ready"), "L").at("setup_link").starts_with(
      "https://app.example.com:16001/setup/"));
}

TEST_F(MailAPITest, TheProviderTestPassesTheProvidersAnswerAsItIs) {
  setDefault("mailer");
  reply_ = R"({"error":"smtp said no"})";
  Reply r = callAs("operator", "POST", "/api/providers/email/test", R"({"to":"a@b.test"})");
  // The route reports that the provider answered, not that it was content: an answer holding an
  // error still comes back with status 200 and an unchanged body.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (nlohmann::json{{"error", "smtp said no"}}));
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].Verb, "test");
  // The request is compared whole, so this verb carries the recipient and none of the template
  // fields.
  EXPECT_EQ(nlohmann::json::parse(calls_[0].Request), (nlohmann::json{{"to", "a@b.test"}}));

  // A send whose provider refuses is a bad gateway with the provider's text.
  r = call("POST", "/api/settings/emails/overdue/test", R"({"to":"a@b.test"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, (nlohmann::json{{"error", "smtp said no"}}));
}

TEST_F(MailAPITest, RolesDecideWhoReadsSetsTestsAndEdits) {
  setDefault("mailer");
  struct Case {
    std::string role, method, path, body;
    int status;
  };
  // Reading the default is open to a viewer, test sends need an operator, and listing or editing
  // templates needs an admin. The last row has no session and gets 401, where a known user with
  // too low a role gets 403.
  const Case cases[] = {
      {"viewer", "GET", "/api/providers/email/default", "", 200},
      {"viewer", "POST", "/api/providers/email/default", R"({"ext_id":""})", 403},
      {"viewer", "POST", "/api/settings/emails/overdue/test", R"({"to":"a@b.test"})", 403},
      {"operator", "POST", "/api/settings/emails/overdue/test", R"({"to":"a@b.test"})", 200},
      {"operator", "POST", "/api/providers/email/test", R"({"to":"a@b.test"})", 200},
      {"operator", "GET", "/api/settings/emails", "", 403},
      {"operator", "PUT", "/api/settings/emails/overdue", R"({"subject":"S"})", 403},
      {"operator", "DELETE", "/api/settings/emails/overdue", "", 403},
      {"admin", "GET", "/api/settings/emails", "", 200},
      {"", "GET", "/api/providers/email/default", "", 401},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(callAs(c.role, c.method, c.path, c.body).status, c.status) << c.role << " " << c.method << " " << c.path;
  }
  // The viewer's refused request asked to clear the default, so this shows that the refusal came
  // before the write.
  EXPECT_EQ(settings_->GetSetting(ctx_, kDefaultProviderKey)->value_or(""), "mailer");
}

TEST_F(MailAPITest, WithoutAServiceTheTemplateRoutesAreUnavailable) {
  // Neither a mail service nor an invoker is given, so each route has to notice for itself what it
  // lacks.
  MailConsoleAPI bare(nullptr, *st_, *extensions_, nullptr);
  Console console(*sessions_, *st_, bare);
  const std::string admin = console.client().Login("admin", "password-1");
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/settings/emails"},
           {"PUT", "/api/settings/emails/overdue"},
           {"DELETE", "/api/settings/emails/overdue"},
           {"POST", "/api/settings/emails/overdue/test"}}) {
    // One body serves all four routes: the edit takes the subject, the test send takes the
    // recipient.
    Reply r = console.client().Call(method, path, admin, R"({"subject":"S","to":"a@b.test"})");
    EXPECT_EQ(r.status, 503) << method << " " << path;
    EXPECT_EQ(r.body, (nlohmann::json{{"error", "mail service unavailable"}}));
  }
  // With a default stored, the request gets as far as the missing invoker. It ends in 502 rather
  // than 503, so this route does not depend on the service.
  setDefault("mailer");
  Reply r = console.client().Call("POST", "/api/providers/email/test", admin, R"({"to":"a@b.test"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, (nlohmann::json{{"error", "extension host not available"}}));
}

}  // namespace
}  // namespace quarnel::mail
