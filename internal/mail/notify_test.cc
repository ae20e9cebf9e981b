// What one event mails to whom, and how its mails are sent and recorded,
// over a lookup of fixed records.
#include "mail/notify.h"

#include <gtest/gtest.h>

#include <map>

namespace quarnel::mail {
namespace {

const Context kCtx = Context::Background();

// Lookup over maps that a test fills or changes directly. While fail is set, each method returns
// it before looking at the maps, which stands for records that cannot be read.
class FixedLookup : public Lookup {
 public:
  Result<std::optional<InvoiceFacts>> Invoice(const Context&, const std::string& id) override {
    if (fail) return fail;
    auto it = invoices.find(id);
    // An unknown id is a successful result holding nothing. That is how a record that is gone
    // differs from a failed read, and Compose treats the two differently.
    if (it == invoices.end()) return std::optional<InvoiceFacts>();
    return std::optional<InvoiceFacts>(it->second);
  }
  Result<OrgRecipients> OrgLogins(const Context&, const std::string& org) override {
    if (fail) return fail;
    asked_orgs.push_back(org);
    // The index operator adds an empty entry for an unknown organisation, so such a lookup
    // succeeds with no name and no logins.
    return orgs[org];
  }
  Result<std::optional<SubFacts>> Subscription(const Context&, const std::string& id) override {
    if (fail) return fail;
    auto it = subs.find(id);
    if (it == subs.end()) return std::optional<SubFacts>();
    return std::optional<SubFacts>(it->second);
  }
  std::map<std::string, InvoiceFacts> invoices;
  std::map<std::string, SubFacts> subs;
  std::map<std::string, OrgRecipients> orgs;
  std::vector<std::string> asked_orgs;
  Error fail;
};

// The records most tests share. Each call builds a new copy, so a test can change its own freely.
FixedLookup records() {
  FixedLookup l;
  l.orgs["org_a"] = {"Acme", {{"owner@a.test", "Olive"}, {" ", "Blank"}}};
  l.orgs["org_b"] = {"Beta", {{"pay@b.test", ""}}};
  l.orgs["org_ev"] = {"Evt", {{"ev@e.test", "Eve"}}};
  l.orgs["org_none"] = {"Nobody", {}};
  l.invoices["inv_ab"] = {"sub_1", 2900, "usd", 1790000000000, "org_a", "org_b"};
  // No payer, so the owner is mailed; a due time of 0 leaves out the due date.
  l.invoices["inv_a"] = {"sub_1", 150, "EUR", 0, "org_a", ""};
  // Neither payer nor owner, which leaves the organisation of the event itself.
  l.invoices["inv_bare"] = {"", 100, "", 0, "", ""};
  // Two different organisations again, but subscription mails go to the owner, org_a.
  l.subs["sub_1"] = {"org_a", "org_b", "Acme", "Pro"};
  return l;
}

// The fixed id ev_1 shows up in the text of unread errors, and org_ev is the organisation used
// when the records name none. The default actor does not count as a signup.
Event event(std::string type, std::string aggregate_id, std::string actor = "admin",
            nlohmann::json data = nlohmann::json::object()) {
  return Event{"ev_1", std::move(type), std::move(actor), "x", std::move(aggregate_id), "org_ev", 1, std::move(data)};
}

// Each row gives one event and the whole expected outcome: template key, skip reason, error text
// and addresses. The key is expected on skipped and failed rows too, and is empty only for an
// event that is not mailed.
TEST(MailCompose, TheDecisionTable) {
  struct Case {
    std::string label;
    Event ev;
    std::string key, skip, err;
    std::vector<std::string> to;
    Values texts;  // checked when not empty
  };
  const std::string link = "https://cp.test/portal";
  // The amounts trace the number handling: 1250 without a currency reads $12.50, the string "12"
  // is not a number and gives 0.00 EUR, and 99.9 is cut to 99, which reads 0.99 EUR.
  const Case cases[] = {
      {"not a mail event", event("node.enrolled", "n1"), "", "not a mail event", "", {}, {}},
      {"an invoice mails its payer's logins with an address",
       event("invoice.issued", "inv_ab"),
       "invoice_issued",
       "",
       "",
       {"pay@b.test"},
       {{"link", link}, {"org", "Beta"}, {"amount", "$29.00"}, {"invoice", "inv_ab"}, {"due_date", "2026-09-21"}}},
      {"without a payer the owner, and no due date",
       event("invoice.overdue", "inv_a"),
       "overdue",
       "",
       "",
       {"owner@a.test"},
       {{"link", link}, {"org", "Acme"}, {"amount", "1.50 EUR"}, {"invoice", "inv_a"}}},
      {"without either the event's organisation", event("invoice.issued", "inv_bare"), "invoice_issued", "", "",
       {"ev@e.test"}, {}},
      {"an invoice gone", event("invoice.issued", "inv_x"), "invoice_issued", "", "invoice inv_x no longer exists",
       {}, {}},
      {"a payment of an invoice gone thanks the event's organisation in dollars",
       event("payment.recorded", "inv_x", "admin", {{"amount_minor", 1250}}),
       "payment_received",
       "",
       "",
       {"ev@e.test"},
       {{"link", link}, {"org", "Evt"}, {"amount", "$12.50"}, {"invoice", "inv_x"}}},
      {"a payment amount that is no number is 0",
       event("payment.recorded", "inv_a", "admin", {{"amount_minor", "12"}}),
       "payment_received",
       "",
       "",
       {"owner@a.test"},
       {{"link", link}, {"org", "Acme"}, {"amount", "0.00 EUR"}, {"invoice", "inv_a"}}},
      {"a fractional amount is truncated",
       event("payment.recorded", "inv_a", "admin", {{"amount_minor", 99.9}}),
       "payment_received",
       "",
       "",
       {"owner@a.test"},
       {{"link", link}, {"org", "Acme"}, {"amount", "0.99 EUR"}, {"invoice", "inv_a"}}},
      {"an operator's subscription sends no welcome", event("subscription.created", "sub_1"), "signup_welcome",
       "admin-sold subscription \u2014 no welcome", "", {}, {}},
      {"a self-signup is welcomed",
       event("subscription.created", "sub_1", "signup:ann"),
       "signup_welcome",
       "",
       "",
       {"owner@a.test"},
       {{"link", link}, {"org", "Acme"}, {"plan", "Pro"}}},
      {"\"signup\" without its colon is an operator", event("subscription.created", "sub_1", "signup"),
       "signup_welcome", "admin-sold subscription \u2014 no welcome", "", {}, {}},
      {"a hold mails the owner's logins", event("subscription.hold.placed", "sub_1"), "suspended", "", "",
       {"owner@a.test"}, {{"link", link}, {"org", "Acme"}, {"plan", "Pro"}}},
      {"a subscription gone", event("subscription.terminated", "sub_x"), "terminated", "",
       "subscription sub_x no longer exists", {}, {}},
      {"the signup's own login", event("org.login_added", "org_a", "signup:x", {{"username", "n@a.test"}}),
       "account_created", "the signup's own login \u2014 the welcome covers it", "", {}, {}},
      {"no login on the event", event("org.login_added", "org_a", "admin", {{"username", 5}}), "account_created",
       "no login named on the event", "", {}, {}},
      {"a login the organisation does not list is still mailed",
       event("org.login_added", "org_a", "admin", {{"username", "new@a.test"}, {"role", "member"}}),
       "account_created",
       "",
       "",
       {"new@a.test"},
       {{"link", link}, {"org", "Acme"}, {"username", "new@a.test"}, {"role", "member"}}},
      {"a listed login is mailed as stored", event("org.login_added", "org_a", "admin", {{"username", "OWNER@a.test"}}),
       "account_created", "", "", {"owner@a.test"}, {}},
  };
  for (const Case& c : cases) {
    // New records for each row, since a lookup can add entries to the map and one row must not
    // affect the next.
    FixedLookup lookup = records();
    Composed got = Compose(kCtx, lookup, link, c.ev);
    EXPECT_EQ(got.Key, c.key) << c.label;
    EXPECT_EQ(got.Skip, c.skip) << c.label;
    EXPECT_EQ(got.Err ? got.Err.message() : "", c.err) << c.label;
    std::vector<std::string> to;
    for (const Recipient& r : got.Recipients) to.push_back(r.Email);
    EXPECT_EQ(to, c.to) << c.label;
    // Rows with empty texts leave them unchecked. Where they are given, the whole map is compared,
    // so an extra key fails too, such as a due_date on an invoice without one.
    if (!c.texts.empty()) {
      EXPECT_EQ(got.Texts, c.texts) << c.label;
    }
  }
}

TEST(MailCompose, NobodyToMailAndFailedLookups) {
  FixedLookup lookup = records();
  // inv_bare falls back to org_ev, whose only login now has no address. The lookup succeeds but
  // nobody is left to mail, which must be a skip and not an error.
  lookup.orgs["org_ev"] = {"Evt", {{"", "No address"}}};
  Composed got = Compose(kCtx, lookup, "", event("invoice.issued", "inv_bare"));
  EXPECT_EQ(got.Skip, "no recipient with an email address");

  // Set only after the first half, as it makes each later lookup fail. The message must arrive
  // unchanged, without the "no longer exists" wording.
  lookup.fail = Error::New("lookup: connection lost");
  got = Compose(kCtx, lookup, "", event("subscription.hold.placed", "sub_1"));
  EXPECT_EQ(got.Err.message(), "lookup: connection lost");
  EXPECT_TRUE(got.Recipients.empty());
}

// Keeps each send for inspection and fails for the addresses listed in failures. Send is const in
// the interface, so the list it appends to has to be mutable.
class RecordingSender : public Sender {
 public:
  Error Send(const Context&, std::string_view key, std::string_view to, std::string_view to_name, const Values& values,
             Delivery& out) const override {
    // Stored before the failure is looked up, so failed attempts count among the sends as well.
    sends.push_back({std::string(key), std::string(to), std::string(to_name), values});
    // Filled in for failures too, which is why the recorder sees a message id on a failed mail.
    out = Delivery{"subject of " + std::string(key), "mailer", "m-" + std::string(to)};
    auto it = failures.find(std::string(to));
    return it == failures.end() ? Error() : it->second;
  }
  struct Sent {
    std::string key, to, to_name;
    Values values;
  };
  mutable std::vector<Sent> sends;
  std::map<std::string, Error> failures;
};

// Turns each outcome into one line of text. With fail set it stores nothing and returns the error.
class RecordingRecorder : public Recorder {
 public:
  Result<bool> Record(const Context&, bool sent, const Event&, std::string_view, std::string_view to,
                      const Delivery& d, std::string_view error_text) override {
    if (fail) return fail;
    // The error text comes last, so the line of a successful send ends in a space, as the expected
    // values show.
    records.push_back(std::string(sent ? "sent " : "failed ") + std::string(to) + " " + d.MessageID + " " +
                      std::string(error_text));
    return true;
  }
  std::vector<std::string> records;
  Error fail;
};

// The failing address sits in the middle: the third mail still going out shows that one failure
// does not stop the rest.
TEST(MailNotifier, SendsAndRecordsEachRecipient) {
  FixedLookup lookup = records();
  // Three kinds of name: empty, only spaces and a real one. The first two must both fall back to
  // the address.
  lookup.orgs["org_b"] = {"Beta", {{"pay@b.test", ""}, {"two@b.test", "  "}, {"three@b.test", "Trey"}}};
  RecordingSender sender;
  sender.failures["two@b.test"] = Error::New("mailbox full");
  RecordingRecorder recorder;
  Notifier n(lookup, sender, &recorder, "L");
  Tally t = n.Handle(kCtx, event("invoice.issued", "inv_ab"));
  EXPECT_EQ(t.Sent, 2);
  EXPECT_EQ(t.Failed, 1);
  EXPECT_EQ(t.Skipped, 0);
  // Successful sends leave no detail line; only the failure does.
  EXPECT_EQ(t.Details, std::vector<std::string>{"invoice_issued \u2192 two@b.test: mailbox full"});
  ASSERT_EQ(sender.sends.size(), 3u);
  // "name" falls back to the address; the recipient's own name goes as it is.
  EXPECT_EQ(sender.sends[0].values.at("name"), "pay@b.test");
  EXPECT_EQ(sender.sends[1].values.at("name"), "two@b.test");
  EXPECT_EQ(sender.sends[1].to_name, "  ");
  EXPECT_EQ(sender.sends[2].values.at("name"), "Trey");
  EXPECT_EQ(recorder.records, (std::vector<std::string>{"sent pay@b.test m-pay@b.test ",
                                                        "failed two@b.test m-two@b.test mailbox full",
                                                        "sent three@b.test m-three@b.test "}));
}

TEST(MailNotifier, ARecordThatCannotBeReadIsNoSkip) {
  FixedLookup lookup = records();
  lookup.fail = Error::New("lookup: connection lost");
  RecordingSender sender;
  RecordingRecorder recorder;
  Notifier n(lookup, sender, &recorder, "L");
  // One event type for each compose function that starts by reading a record. The id need not fit
  // the type, because the lookup fails before using it.
  for (const char* type : {"invoice.issued", "payment.recorded", "subscription.terminated"}) {
    Tally t = n.Handle(kCtx, event(type, "inv_ab"));
    ASSERT_TRUE(t.Unread) << type;
    // Holds only if the cause stays wrapped inside the longer message that is checked next.
    EXPECT_TRUE(Is(t.Unread, lookup.fail)) << type;
    EXPECT_EQ(t.Unread.message(), std::string(type) + " ev_1: lookup: connection lost");
    // Counts only go up from 0, so a sum of 0 means that each of them is 0.
    EXPECT_EQ(t.Skipped + t.Sent + t.Failed, 0) << type;
    EXPECT_TRUE(t.Details.empty()) << type;
  }
  EXPECT_TRUE(sender.sends.empty());
  EXPECT_TRUE(recorder.records.empty());
}

TEST(MailNotifier, SkipsAndRecordingFailures) {
  FixedLookup lookup = records();
  RecordingSender sender;
  RecordingRecorder recorder;
  recorder.fail = Error::New("events: connection lost");
  Notifier n(lookup, sender, &recorder, "L");

  // The default actor is no signup, so this is an intended skip: counted, but with no detail line.
  Tally skipped = n.Handle(kCtx, event("subscription.created", "sub_1"));
  EXPECT_EQ(skipped.Skipped, 1);
  EXPECT_TRUE(skipped.Details.empty());

  // A record that is gone is also counted as skipped, but it leaves a line naming what was
  // missing.
  Tally gone = n.Handle(kCtx, event("invoice.issued", "inv_x"));
  EXPECT_EQ(gone.Skipped, 1);
  EXPECT_EQ(gone.Details, std::vector<std::string>{"invoice.issued: invoice inv_x no longer exists"});

  // One usable login in org_a, so one mail goes out. It stays counted as sent although recording
  // it failed, and the failure appears only in the details.
  Tally unrecorded = n.Handle(kCtx, event("subscription.terminated", "sub_1"));
  EXPECT_EQ(unrecorded.Sent, 1);
  EXPECT_EQ(unrecorded.Details, std::vector<std::string>{"record: events: connection lost"});

  // Without a recorder the mail is still sent and counted.
  Notifier silent(lookup, sender, nullptr, "L");
  EXPECT_EQ(silent.Handle(kCtx, event("subscription.terminated", "sub_1")).Sent, 1);
}

}  // namespace
}  // namespace quarnel::mail
