// A mail event's mail from the events table to an SMTP server: the
// notifications job, the mail service, the engine's extension calls, the
// test extension as the default e-mail provider relaying "send" through
// smtp@1, the broker and the SMTP client, against a real dovrin-db and a
// real SMTP server on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "exthost/broker.h"
#include "exthost/host.h"
#include "exthost/host_invoker.h"
#include "exthost/installed_grants.h"
#include "mail/notifications.h"
#include "mail/service.h"
#include "mail/store.h"
#include "marketplace/store.h"
#include "smtp/smtp_server.h"
#include "smtpclient/client.h"
#include "store/events.h"
#include "testing/engine_db.h"

namespace quarnel::mail {
namespace {

using dovrindb::Lit;

// Follows one issued invoice until its mail is received, then checks the record left behind. The
// rows seeded first give the invoice a subscription, an organization and an owner to write to; the
// extension is then compiled, configured and made the default provider. The notifications job runs
// twice: the first run only places its cursor, and the second picks up the event appended in
// between. The result is checked at both ends, in the message the SMTP server received and in the
// mail.sent event in the database.
class MailE2ETest : public quarnel::testing::StoreDbTest {};

TEST_F(MailE2ETest, AnIssuedInvoiceIsMailedThroughTheProviderExtension) {
  auto smtp_server = quarnel::testing::SmtpServer::Start({});
  ASSERT_TRUE(smtp_server.ok()) << smtp_server.error().message();
  for (const std::string& stmt : {
           // The id ext_mail ties the set-up together: the compiled module, the relay setting and
           // the default provider setting below all use it, so a change here must be made there
           // too.
           std::string("INSERT INTO marketplace_installed (ext_id, name, version, manifest, status, params) VALUES "
                       "('ext_mail', 'Mailer', '1.0.0', "
                       "'{\"id\":\"ext_mail\",\"implements\":\"email-provider@1\",\"capabilities\":[\"smtp@1\",\"data@1\"]}', "
                       "'installed', '{}')"),
           std::string("INSERT INTO organizations (org_id, name, credit_mode) VALUES ('org_a', 'Acme', 'prepaid')"),
           std::string("INSERT INTO org_membership (org_id, username, role, created) VALUES "
                       "('org_a', 'owner@a.test', 'owner', 1)"),
           std::string("INSERT INTO users (username, name, role) VALUES ('owner@a.test', 'Olive', 'customer')"),
           std::string("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id) VALUES "
                       "('sub_a', 'org_a', '', 'plan_pro')"),
           std::string("INSERT INTO invoices (invoice_id, sub_id, currency, total_minor, due_ms) VALUES "
                       "('inv_1', 'sub_a', 'USD', 2900, 1790000000000)"),
       }) {
    ASSERT_FALSE(conn().Exec(ctx_, stmt)) << stmt;
  }

  Result<std::unique_ptr<exthost::Host>> host = exthost::Host::New(ctx_);
  ASSERT_TRUE(host.ok()) << host.error().message();
  Result<std::string> module = ReadFile(QUARNEL_TESTEXT_WASM);
  ASSERT_TRUE(module.ok()) << module.error().message();
  // Compile returns an Error, which tests true on failure, so ASSERT_FALSE demands success. The
  // same holds for the Exec, ExtDataPut, SetSetting and AppendEvent calls.
  ASSERT_FALSE((*host)->Compile("ext_mail", *module));
  marketplace::ExtensionStore extensions(*st_);
  exthost::StoreGrants grants(*st_);
  smtpclient::Client smtp;
  // The test server plays the operator's local relay.
  exthost::Broker broker(
      extensions, grants, smtp,
      {.time = &clock_, .resolver = nullptr, .admit_loopback = true, .smtp_relay_hosts = {"127.0.0.1"}});
  // The invoker gets a raw pointer while host keeps ownership. Host and broker are declared
  // earlier and so are destroyed after it.
  exthost::HostInvoker provider(host->get(), broker);
  // The provider's own setting: where its "send" relays to.
  ASSERT_FALSE(extensions.ExtDataPut(
      ctx_, "ext_mail", "relay:send",
      Format(R"({"ns":"smtp@1","op":"send","with":{"host":"127.0.0.1","port":%d,"security":"none",)"
             R"("from":"billing@cp.test"}})",
             (*smtp_server)->port())));

  MailStore mail_store(*st_);
  Service service(&mail_store, &provider, "https://cp.test");
  ASSERT_FALSE(mail_store.SetSetting(ctx_, kDefaultProviderKey, "ext_mail"));
  std::unique_ptr<jobs::Job> job = NewNotifications(*st_, service);
  // The first run mails nothing and sets the cursor to the present. It must come before
  // AppendEvent, or the invoice event would count as an earlier one and never be mailed.
  ASSERT_EQ(job->Run(ctx_).summary, "cursor initialized at now \u2014 earlier events are not mailed");
  // Moves the test clock past the moment at which the cursor was set, before the event is
  // appended.
  clock_.Advance(std::chrono::milliseconds(1));

  ASSERT_FALSE(store::AppendEvent(*st_, ctx_, {"invoice.issued", "invoice", "inv_1", "job:billing-cycle", "org_a", "",
                                               {}}));
  jobs::Outcome out = job->Run(ctx_);
  EXPECT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.summary, "1 event(s) read, 1 mail event(s), 1 sent");

  std::vector<quarnel::testing::ReceivedMessage> messages = (*smtp_server)->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].mail_from, "billing@cp.test");
  EXPECT_EQ(messages[0].rcpt_tos, std::vector<std::string>{"owner@a.test"});
  EXPECT_NE(messages[0].content.find("inv_1"), std::string::npos) << messages[0].content;

  std::vector<std::string> sent = Column("SELECT data FROM events WHERE event_type = 'mail.sent'");
  ASSERT_EQ(sent.size(), 1u);
  nlohmann::json data = nlohmann::json::parse(sent[0]);
  EXPECT_EQ(data["provider"], "ext_mail");
  EXPECT_EQ(data["to"], "owner@a.test");
  EXPECT_EQ(data["template"], "invoice_issued");
  // Only presence is checked, since this client is not given a seeded random source that would
  // make the id predictable.
  EXPECT_FALSE(data["message_id"].get<std::string>().empty());
  // Both values derive from the invoice row: total_minor 2900 in USD becomes $29.00, and due_ms
  // 1790000000000 falls on 2026-09-21 at 14:13:20 UTC.
  EXPECT_EQ(data["subject"], "Invoice inv_1 \u2014 $29.00 due 2026-09-21");
}

}  // namespace
}  // namespace quarnel::mail
