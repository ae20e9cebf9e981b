// The notifications job on a real, migrated database: events appended under
// the fixture's fake clock, the mail service over the mail store, and a
// provider that records each "send".
#include "mail/notifications.h"
#include "mail/wake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "exthost/testing_invoker.h"
#include "jobs/scheduler.h"
#include "jobs/store.h"
#include "store/events.h"
#include "testing/engine_db.h"
#include "testing/tcp_proxy.h"

namespace quarnel::mail {
namespace {

using dovrindb::Lit;

// Runs the notifications job by hand and checks what a run leaves behind: its summary, the mails
// the provider got and the stored cursor. Events are appended to the store, job_->Run takes those
// after the cursor, and provider_ notes each send in sent_ before it accepts or refuses it. The
// first run on a fresh database only sets the cursor, so a test that expects mail needs that run
// before it appends. Each attempted mail leaves a "mail.sent" or "mail.failed" event, which a
// later run reads and passes over, so the read counts can exceed what a test appended.
struct SentMail {
  std::string to, subject, html, category;
};

// The helpers are public because the case table calls them through a NotificationsDbTest&. A test
// body belongs to a derived class, which may not use protected members through a reference to the
// base.
class NotificationsDbTest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    if (HasFatalFailure()) return;
    mail_store_ = std::make_unique<MailStore>(*st_);
    service_ = std::make_unique<Service>(mail_store_.get(), &provider_, "https://cp.test/");
    // The job keeps a reference to the service, so service_ is declared before job_ and outlives
    // it.
    job_ = NewNotifications(*st_, *service_);
    seedWorld();
  }

 public:
  // Two organisations: Acme with one owner and two members, Beta with no
  // owner and a login without a user name; subscriptions and invoices of
  // both.
  void seedWorld() {
    exec("INSERT INTO plans (plan_id, name) VALUES ('plan_pro', 'Pro')");
    exec("INSERT INTO organizations (org_id, name, credit_mode) VALUES ('org_a', 'Acme', 'prepaid'), ('org_b', 'Beta', 'prepaid')");
    login("org_a", "owner@a.test", "owner", "Olive Owner");
    login("org_a", "m1@a.test", "member", "");
    login("org_a", "m2@a.test", "member", "");
    login("org_b", "b1@b.test", "member", "Bea");
    login("org_b", "b2@b.test", "admin", "");
    // A membership without an address: a mail to all logins of Beta must leave it out.
    login("org_b", "", "member", "");
    // Acme owns both subscriptions, but Beta pays for sub_ab. This separates the organisation that
    // is served from the one that is billed.
    exec("INSERT INTO subscriptions (sub_id, owner_org, payer_org, plan_id) VALUES "
         "('sub_a', 'org_a', '', 'plan_pro'), ('sub_ab', 'org_a', 'org_b', 'plan_pro')");
    // 2900 minor units render as $29.00, and the due time 1790000000000 ms falls on 2026-09-21. A
    // due time of 0 means none. Only inv_ab names its parties, with Beta as the one billed, so its
    // mails go to Beta although Acme owns the subscription.
    exec("INSERT INTO invoices (invoice_id, sub_id, currency, total_minor, due_ms, party_json) VALUES "
         "('inv_a', 'sub_a', 'USD', 2900, 1790000000000, ''), ('inv_nodue', 'sub_a', 'usd', 2900, 0, ''), "
         "('inv_ab', 'sub_ab', 'EUR', 150, 0, "
         "'{\"billed_to\":{\"org_id\":\"org_b\"},\"service_for\":{\"org_id\":\"org_a\"}}')");
  }

  void exec(const std::string& stmt) { ASSERT_FALSE(conn().Exec(ctx_, stmt)) << stmt; }
  void login(const std::string& org, const std::string& user, const std::string& role, const std::string& name) {
    exec(Format("INSERT INTO org_membership (org_id, username, role, created) VALUES (%s, %s, %s, 1)", Lit(org),
                Lit(user), Lit(role)));
    // A blank user gets the membership row alone, with no users row behind it.
    if (!user.empty()) {
      exec(Format("INSERT INTO users (username, name, role) VALUES (%s, %s, 'customer')", Lit(user), Lit(name)));
    }
  }
  // An empty string stands for no provider: the job then passes mail events over.
  void setProvider(const std::string& ext) { ASSERT_FALSE(mail_store_->SetSetting(ctx_, kDefaultProviderKey, ext)); }

  // Appends one event at the clock's now, then moves the clock on 1 ms.
  void append(const std::string& type, const std::string& aggregate_id, const std::string& actor = "admin",
              std::map<std::string, nlohmann::json> data = {}, const std::string& org = "") {
    // The aggregate type is a bare "x" throughout, which does no harm: the template follows from
    // the event type and the record from the aggregate id.
    store::EventSpec e{type, "x", aggregate_id, actor, org, "", std::move(data)};
    ASSERT_FALSE(store::AppendEvent(*st_, ctx_, e));
    // Each event gets a millisecond of its own, so time order and append order agree unless a test
    // arranges otherwise.
    clock_.Advance(std::chrono::milliseconds(1));
  }
  // A first run, so that what is appended next is mailed.
  void startCursor() {
    jobs::Outcome out = job_->Run(ctx_);
    ASSERT_EQ(out.summary, "cursor initialized at now \u2014 earlier events are not mailed");
    // Moves past the cursor's millisecond, so the events appended next are stamped later than the
    // cursor.
    clock_.Advance(std::chrono::milliseconds(1));
  }
  std::string cursor() {
    Result<std::optional<std::string>> v = mail_store_->GetSetting(ctx_, kCursorKey);
    // A failed read, a missing cursor and an empty one all come back as "".
    return v.ok() && *v ? **v : "";
  }
  std::vector<std::string> sentTo() {
    std::vector<std::string> to;
    for (const SentMail& m : sent_) to.push_back(m.to);
    return to;
  }

 protected:
  std::set<std::string> refuse_;  // addresses the provider refuses
  std::vector<SentMail> sent_;
  exthost::ScriptedInvoker provider_{[this](const Context&, const exthost::ExtensionCall& call) -> Result<std::string> {
    nlohmann::json req = nlohmann::json::parse(call.Request);
    // Noted before the refusal is decided, so sent_ holds attempts, refused ones included. The
    // expected recipients of the failing cases count on this.
    sent_.push_back({req["to"], req["subject"], req["html"], req["category"]});
    // The refusal is a successful call whose JSON carries an error, not a failed Result. The job
    // counts it as a failed send and goes on to the next recipient.
    if (refuse_.count(req["to"].get<std::string>())) return std::string(R"({"error":"refused"})");
    return std::string(R"({"ok":true,"message_id":"m1"})");
  }};
  std::unique_ptr<MailStore> mail_store_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<jobs::Job> job_;
};

TEST_F(NotificationsDbTest, WhatOneRunMailsAndSays) {
  struct Case {
    std::string label{};
    bool provider = true;
    std::set<std::string> refuse{};
    std::function<void(NotificationsDbTest&)> events{};
    std::string summary{};
    bool failed = false;
    // The recipients in the order of the attempts, refused ones included.
    std::vector<std::string> to{};
    std::string first_subject{};  // checked when not empty
    std::string first_html_has{};
  };
  const Case cases[] = {
      {.label = "nothing after the cursor", .events = [](auto&) {}, .summary = "nothing new"},
      {.label = "no provider: mail events are passed over",
       .provider = false,
       .events = [](auto& t) { t.append("invoice.issued", "inv_a"); },
       .summary = "1 event(s) read, 1 mail event(s), 0 sent, 1 skipped, no default email provider \u2014 mail "
                  "events were passed over"},
      {.label = "an operator's subscription sends no welcome",
       .events = [](auto& t) { t.append("subscription.created", "sub_a"); },
       .summary = "1 event(s) read, 1 mail event(s), 0 sent, 1 skipped"},
      {.label = "a self-signup is welcomed",
       .events = [](auto& t) { t.append("subscription.created", "sub_a", "signup:owner@a.test"); },
       .summary = "1 event(s) read, 1 mail event(s), 1 sent",
       .to = {"owner@a.test"},
       .first_subject = "Welcome to Quarnel",
       .first_html_has = "<strong>Pro</strong> subscription for <strong>Acme</strong>"},
      {.label = "the signup's own login gets no account mail",
       .events = [](auto& t) { t.append("org.login_added", "org_a", "signup:x", {{"username", "m1@a.test"}}); },
       .summary = "1 event(s) read, 1 mail event(s), 0 sent, 1 skipped"},
      {.label = "a login the organisation does not list is mailed by its address",
       .events =
           [](auto& t) {
             t.append("org.login_added", "org_a", "admin", {{"username", "new@a.test"}, {"role", "member"}});
           },
       .summary = "1 event(s) read, 1 mail event(s), 1 sent",
       .to = {"new@a.test"},
       .first_subject = "Your Acme account is ready",
       .first_html_has = "Hi new@a.test,"},
      {.label = "an invoice reaches the owner only",
       .events = [](auto& t) { t.append("invoice.issued", "inv_a"); },
       .summary = "1 event(s) read, 1 mail event(s), 1 sent",
       .to = {"owner@a.test"},
       .first_subject = "Invoice inv_a \u2014 $29.00 due 2026-09-21",
       .first_html_has = "Hi Olive Owner,"},
      {.label = "an invoice billed to B mails B's logins: no owner, so all with an address",
       .events = [](auto& t) { t.append("invoice.overdue", "inv_ab"); },
       .summary = "1 event(s) read, 1 mail event(s), 2 sent",
       .to = {"b1@b.test", "b2@b.test"},
       .first_subject = "Invoice inv_ab is overdue"},
      {.label = "no due time renders no due date",
       .events = [](auto& t) { t.append("invoice.issued", "inv_nodue"); },
       .summary = "1 event(s) read, 1 mail event(s), 1 sent",
       .to = {"owner@a.test"},
       .first_subject = "Invoice inv_nodue \u2014 $29.00 due "},
      {.label = "a payment of an invoice gone mails the event's organisation in dollars",
       .events = [](auto& t) { t.append("payment.recorded", "inv_gone", "admin", {{"amount_minor", 1250}}, "org_a"); },
       .summary = "1 event(s) read, 1 mail event(s), 1 sent",
       .to = {"owner@a.test"},
       .first_subject = "Payment received \u2014 $12.50"},
      {.label = "two failed sends fail the run with both details",
       .refuse = {"b1@b.test", "b2@b.test"},
       .events = [](auto& t) { t.append("invoice.issued", "inv_ab"); },
       .summary = "1 event(s) read, 1 mail event(s), 0 sent, 2 failed: invoice_issued \u2192 b1@b.test: refused; "
                  "invoice_issued \u2192 b2@b.test: refused",
       .failed = true,
       .to = {"b1@b.test", "b2@b.test"}},
      {.label = "of five detail lines the first three",
       .refuse = {"b1@b.test", "b2@b.test"},
       .events =
           [](auto& t) {
             t.append("invoice.issued", "inv_g1");
             t.append("subscription.terminated", "sub_g2");
             t.append("node.enrolled", "n1");
             t.append("invoice.issued", "inv_ab");
             t.append("invoice.issued", "inv_g3");
           },
       .summary = "5 event(s) read, 4 mail event(s), 0 sent, 2 failed, 3 skipped: invoice.issued: invoice inv_g1 no "
                  "longer exists; subscription.terminated: subscription sub_g2 no longer exists; invoice_issued "
                  "\u2192 b1@b.test: refused",
       .failed = true,
       .to = {"b1@b.test", "b2@b.test"}},
  };
  // Called once for the whole table. Each case continues from the cursor the case before it left,
  // which works because every case ends with a run that finds nothing new.
  startCursor();
  for (const Case& c : cases) {
    // Set anew for each case, because the setting stays in the database and the case without a
    // provider would otherwise affect the ones after it.
    setProvider(c.provider ? "mailer" : "");
    refuse_ = c.refuse;
    sent_.clear();
    c.events(*this);
    jobs::Outcome out = job_->Run(ctx_);
    EXPECT_EQ(out.summary, c.summary) << c.label;
    EXPECT_EQ(bool(out.err), c.failed) << c.label;
    if (out.err) {
      // Failed sends make the run fail with its summary as the error text, so the two must be
      // equal.
      EXPECT_EQ(out.err.message(), c.summary) << c.label;
    }
    EXPECT_EQ(sentTo(), c.to) << c.label;
    if (!c.first_subject.empty() && !sent_.empty()) {
      EXPECT_EQ(sent_[0].subject, c.first_subject) << c.label;
    }
    if (!c.first_html_has.empty() && !sent_.empty()) {
      EXPECT_NE(sent_[0].html.find(c.first_html_has), std::string::npos) << c.label << ": " << sent_[0].html;
    }
    // Whatever the outcome, the cursor moved past every event: what follows
    // is the mails' own outcome events, one per recipient, and then nothing.
    sent_.clear();
    // Two refused recipients, for example, leave two "mail.failed" events, and this run says "2
    // event(s) read, 0 mail event(s), 0 sent". Outcome events have no template, so they cause no
    // mail and no further events.
    EXPECT_EQ(job_->Run(ctx_).summary,
              c.to.empty() ? "nothing new" : Format("%d event(s) read, 0 mail event(s), 0 sent", c.to.size()))
        << c.label;
    EXPECT_EQ(job_->Run(ctx_).summary, "nothing new") << c.label;
    EXPECT_TRUE(sent_.empty()) << c.label;
  }
}

TEST_F(NotificationsDbTest, AFreshDatabaseStartsAtNowAndNeverMailsWhatCameBefore) {
  setProvider("mailer");
  // Stamped one millisecond before the cursor that the first run sets, so it is never mailed.
  append("invoice.issued", "inv_a");
  EXPECT_EQ(cursor(), "");
  jobs::Outcome first = job_->Run(ctx_);
  EXPECT_EQ(first.summary, "cursor initialized at now \u2014 earlier events are not mailed");
  EXPECT_FALSE(first.err);
  // The clock has not moved since the run, so the cursor is exactly now. Nothing follows the
  // colon, because no event has been dealt with yet.
  EXPECT_EQ(cursor(), Format("%d:", clock_.NowMillis()));
  clock_.Advance(std::chrono::milliseconds(5));
  EXPECT_EQ(job_->Run(ctx_).summary, "nothing new");
  EXPECT_TRUE(sent_.empty());
}

TEST_F(NotificationsDbTest, ARunDealsWithAHundredAndTheNextGoesOn) {
  setProvider("mailer");
  startCursor();
  // This event type has no template, so the runs add no outcome events and the counts below stay
  // exact.
  for (int i = 0; i < 150; ++i) append("node.enrolled", Format("n%d", i));
  EXPECT_EQ(job_->Run(ctx_).summary, "100 event(s) read, 0 mail event(s), 0 sent");
  // Event i is stamped i ms after the start and the clock ends 150 ms after it, so the hundredth
  // event, i = 99, lies at now - 150 + 99. With a start of 1000 the clock reads 1150 and the
  // cursor must begin with 1099.
  const int64_t after_100 = clock_.NowMillis() - 150 + 99;
  EXPECT_TRUE(cursor().starts_with(Format("%d:", after_100))) << cursor();
  EXPECT_EQ(job_->Run(ctx_).summary, "50 event(s) read, 0 mail event(s), 0 sent");
  EXPECT_EQ(job_->Run(ctx_).summary, "nothing new");
}

TEST_F(NotificationsDbTest, InTheCursorsMillisecondOnlyLaterCommitsAreDealtWith) {
  setProvider("mailer");
  startCursor();
  const int64_t t = clock_.NowMillis();
  for (const char* user : {"u1@a.test", "u2@a.test", "u3@a.test"}) {
    // Calls AppendEvent directly, since the append helper would move the clock and give each event
    // its own millisecond.
    ASSERT_FALSE(store::AppendEvent(*st_, ctx_, {"org.login_added", "organization", "org_a", "admin", "", "",
                                                 {{"username", user}}}));
  }
  // In commit order.
  std::vector<std::string> ids = Column(Format("SELECT xid FROM events WHERE occurred_at = %d ORDER BY x_rev", t));
  ASSERT_EQ(ids.size(), 3u);
  // This cursor has an id but no revision, so the id alone has to mark the place within the
  // millisecond. The first two commits count as dealt with, and the third is left.
  ASSERT_FALSE(mail_store_->SetMailCursor(ctx_, Cursor{t, ids[1]}));
  jobs::Outcome out = job_->Run(ctx_);
  EXPECT_EQ(out.summary, "1 event(s) read, 1 mail event(s), 1 sent");
  EXPECT_EQ(sentTo(), std::vector<std::string>{"u3@a.test"});
}

// Ids are random beyond their commit: one committed in the cursor's
// millisecond after a run must not sort before the cursor and be lost.
TEST_F(NotificationsDbTest, AnEventCommittedInTheCursorsMillisecondAfterARunIsMailed) {
  setProvider("mailer");
  startCursor();
  // The clock stands still for all twenty rounds. As ids sort at random, a single round could come
  // out right by luck even if the cursor compared ids.
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(store::AppendEvent(*st_, ctx_, {"org.login_added", "organization", "org_a", "admin", "", "",
                                                 {{"username", Format("u%d@a.test", i)}}}));
    // After the first, the run also walks the previous run's "mail.sent".
    ASSERT_EQ(job_->Run(ctx_).summary, Format("%d event(s) read, 1 mail event(s), 1 sent", i == 0 ? 1 : 2)) << i;
  }
  EXPECT_EQ(sent_.size(), 20u);
}

TEST_F(NotificationsDbTest, SixHundredEventsInOneMillisecondAreEachDealtWithOnce) {
  setProvider("mailer");
  startCursor();
  for (int i = 0; i < 600; ++i) {
    // An admin's subscription.created sends no welcome, so each event is skipped without an
    // outcome event. The 600 rows therefore stay 600.
    ASSERT_FALSE(store::AppendEvent(*st_, ctx_, {"subscription.created", "subscription", Format("sub_%d", i), "admin", "", "", {}}));
  }
  int64_t runs = 0;
  jobs::Outcome out;
  // The limit of 10 ends the loop if the cursor stops advancing and the job never reports "nothing
  // new".
  while ((out = job_->Run(ctx_)).summary != "nothing new" && runs < 10) {
    EXPECT_EQ(out.summary, "100 event(s) read, 100 mail event(s), 0 sent, 100 skipped");
    ++runs;
  }
  // 600 events at 100 per run make six runs. The seventh call reports "nothing new" and is not
  // counted.
  EXPECT_EQ(runs, 6);
}

TEST_F(NotificationsDbTest, EventsAppendedInFallingTimeAreWalkedInTimeOrder) {
  setProvider("mailer");
  startCursor();
  const int64_t t = clock_.NowMillis();
  for (int i = 3; i >= 1; --i) {
    // Sets the clock back each time, so the event committed first has the latest stamp.
    clock_.Set(t + i);
    ASSERT_FALSE(store::AppendEvent(*st_, ctx_, {"org.login_added", "organization", "org_a", "admin", "", "",
                                                 {{"username", Format("u%d@a.test", i)}}}));
  }
  // The walk takes the batch from its last row to its first. While the first row is still open,
  // the cursor's revision stays just before the batch, and it jumps to the batch's last revision
  // once that row is dealt with. A run stopped halfway would thus read all three again rather than
  // lose one.
  EXPECT_EQ(job_->Run(ctx_).summary, "3 event(s) read, 3 mail event(s), 3 sent");
  EXPECT_EQ(sentTo(), (std::vector<std::string>{"u1@a.test", "u2@a.test", "u3@a.test"}));
}

TEST_F(NotificationsDbTest, TheSameEventHandledTwiceIsMailedTwiceAndRecordedOnce) {
  setProvider("mailer");
  startCursor();
  // Kept so that it can be put back later, as if the run had mailed but never stored its new
  // cursor.
  const std::string before = cursor();
  append("invoice.overdue", "inv_ab");
  EXPECT_EQ(job_->Run(ctx_).summary, "1 event(s) read, 1 mail event(s), 2 sent");
  // A run that stopped before its cursor write is done again.
  ASSERT_FALSE(mail_store_->SetSetting(ctx_, kCursorKey, before));
  // The walk passes the first run's two "mail.sent" events too.
  EXPECT_EQ(job_->Run(ctx_).summary, "3 event(s) read, 1 mail event(s), 2 sent");
  // Delivery is at least once: both recipients got the mail twice, while the count below stays at
  // two recorded outcomes.
  EXPECT_EQ(sent_.size(), 4u);
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'mail.sent'"), 2);
  std::vector<std::string> data = Column("SELECT data FROM events WHERE event_type = 'mail.sent'");
  ASSERT_FALSE(data.empty());
  // Either row will do, because the fields checked here are the same for both recipients.
  nlohmann::json d = nlohmann::json::parse(data[0]);
  EXPECT_EQ(d["template"], "overdue");
  EXPECT_EQ(d["provider"], "mailer");
  EXPECT_EQ(d["message_id"], "m1");
  EXPECT_EQ(d["event_type"], "invoice.overdue");
  EXPECT_EQ(d["error"], "");
}

TEST_F(NotificationsDbTest, AFailedSendIsRecordedAsMailFailed) {
  setProvider("mailer");
  refuse_ = {"owner@a.test"};
  startCursor();
  append("subscription.terminated", "sub_a");
  jobs::Outcome out = job_->Run(ctx_);
  EXPECT_TRUE(out.err);
  std::vector<std::string> data = Column("SELECT data FROM events WHERE event_type = 'mail.failed'");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(data[0])["error"], "refused");
  // rfind with position 0 can match only at the start, so this checks that the key begins with
  // "mail:".
  EXPECT_EQ(Column("SELECT dedupe_key FROM events WHERE event_type = 'mail.failed'")[0].rfind("mail:", 0), 0u);
}

TEST_F(NotificationsDbTest, ACursorReadCutShortFailsTheRunAndKeepsTheCursor) {
  auto proxy = quarnel::testing::TcpProxy::Start("127.0.0.1", db().port());
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  config::Engine via = EngineConfig(1);
  // The store under test reaches the database through the proxy, while the fixture's own store
  // connects directly. The test can thus cut one and still append events and read the cursor
  // through the other.
  via.Addr = (*proxy)->addr();
  Result<std::unique_ptr<store::Store>> cut = store::Open(ctx_, via, {clock_});
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  MailStore cut_store(**cut);
  Service cut_service(&cut_store, &provider_, "https://cp.test");
  std::unique_ptr<jobs::Job> job = NewNotifications(**cut, cut_service);
  setProvider("mailer");
  // Runs the fixture's job, not the one behind the proxy. Both use the same stored cursor, so the
  // second job finds it already set.
  startCursor();
  const std::string kept = cursor();
  append("invoice.issued", "inv_a");

  (*proxy)->RefuseNew(true);
  (*proxy)->CutAll();
  // New connections were refused before the open ones were cut, so the store had no moment in
  // which to reconnect. The failed read must not pass for a missing cursor, or the run would start
  // at now and lose the invoice.
  jobs::Outcome out = job->Run(ctx_);
  EXPECT_TRUE(out.err);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(cursor(), kept);

  (*proxy)->RefuseNew(false);
  // The same job and store recover by themselves once connections are let through, and the event
  // is still there to be mailed.
  EXPECT_EQ(job->Run(ctx_).summary, "1 event(s) read, 1 mail event(s), 1 sent");
}

// A batch stamps its events when it is built and commits later, on another
// connection: one that commits after a later-stamped event was mailed must
// still be mailed.
TEST_F(NotificationsDbTest, AnEventCommittedAfterALaterStampedOneIsMailedOnce) {
  setProvider("mailer");
  startCursor();
  // Builds the INSERT with the current stamp but does not run it, which separates the time an
  // event happened from the time it is committed.
  const std::string late = store::evInsert({"invoice.issued", "invoice", "inv_a", "admin", "", "", {}}, clock_);
  clock_.Advance(std::chrono::milliseconds(5));
  append("invoice.issued", "inv_nodue");
  EXPECT_EQ(job_->Run(ctx_).summary, "1 event(s) read, 1 mail event(s), 1 sent");
  // Commits with a stamp 5 ms older than the event already mailed. A cursor that went by time
  // alone would take it for old.
  exec(late);
  // The two events are the late invoice and the "mail.sent" left by the first run. The run after
  // this one finds the second "mail.sent".
  EXPECT_EQ(job_->Run(ctx_).summary, "2 event(s) read, 1 mail event(s), 1 sent");
  EXPECT_EQ(job_->Run(ctx_).summary, "1 event(s) read, 0 mail event(s), 0 sent");
  EXPECT_EQ(job_->Run(ctx_).summary, "nothing new");
  std::vector<std::string> subjects;
  for (const SentMail& m : sent_) subjects.push_back(m.subject);
  // Mails follow time order only within one batch. The late invoice came in a later run, so it is
  // mailed second despite its earlier stamp.
  EXPECT_EQ(subjects, (std::vector<std::string>{"Invoice inv_nodue \u2014 $29.00 due ",
                                                "Invoice inv_a \u2014 $29.00 due 2026-09-21"}));
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'mail.sent'"), 2);
}

// Eight writers whose batches commit out of stamp order while the job runs
// over and over: every event is mailed, none twice.
TEST_F(NotificationsDbTest, EightWritersWhileTheJobRunsLoseNoMailAndRepeatNone) {
  constexpr int kWriters = 8, kEach = 100;
  setProvider("mailer");
  startCursor();
  std::unique_ptr<store::Store> writers = OpenStore(kWriters);
  ASSERT_NE(writers, nullptr);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value, because the loop changes w while the thread is
    // running.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // The amount is different for each event, from 0 to 799, and so is the mail's subject:
        // writer 3 at i = 7 gives 307, which is $3.07. Distinct subjects can then stand for
        // distinct events.
        store::EventSpec ev{
            "payment.recorded", "invoice", "inv_a", "admin", "org_a", "", {{"amount_minor", w * kEach + i}}};
        // The stamp is taken here and the commit follows below. In between, another writer can
        // take a later stamp and commit first, which is the disorder this test needs.
        const std::string stmt = store::evInsert(ev, clock_);
        clock_.Advance(std::chrono::milliseconds(1));
        Error err = writers->WithConn(ctx_, [&](dovrindb::Conn& c) { return c.Atomic(ctx_, {stmt}); });
        // Not an ASSERT, which would return from the thread before it counts itself done and leave
        // the main loop waiting for ever.
        EXPECT_FALSE(err) << err.message();
      }
      ++done;
    });
  }
  // Runs in the main thread alone, so sent_ needs no lock. The lambda returns a value, which rules
  // out the fatal assertions.
  auto run = [&] {
    jobs::Outcome out = job_->Run(ctx_);
    EXPECT_FALSE(out.err) << out.err.message();
    return out.summary;
  };
  while (done.load() < kWriters) run();
  for (auto& t : threads) t.join();
  // The work is in the condition: it runs the job until nothing is left. The 800 payments and
  // their 800 outcome events take at least 16 runs of 100, counting those made while the writers
  // were busy, so 100 is ample and still ends a job that never finishes.
  for (int runs = 0; run() != "nothing new" && runs < 100; ++runs) {
  }
  EXPECT_EQ(sent_.size(), size_t{kWriters * kEach});
  std::set<std::string> amounts;
  for (const SentMail& m : sent_) amounts.insert(m.subject);
  // The two counts belong together. 800 mails with 800 different subjects means that none is
  // missing and none came twice, whereas the total alone could hide one of each.
  EXPECT_EQ(amounts.size(), size_t{kWriters * kEach});
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'mail.sent'"), kWriters * kEach);
}

// A record read that fails is no "gone": the run fails before the event and
// the next healthy run mails it.
TEST_F(NotificationsDbTest, ALookupThatFailsFailsTheRunAndTheNextRunMailsIt) {
  std::atomic<bool> refuse{false};
  store::Store::Options opts{clock_};
  // The hook sees each statement's text before it is sent and fails just the reads of invoices.
  // The cursor and event reads still work, so the run gets as far as the lookup.
  opts.before_send = [&](std::string_view text) -> Error {
    if (refuse && text.find("FROM invoices") != std::string_view::npos) return Error::New("invoices: connection lost");
    return Error();
  };
  // Only the job's own store is faulty. The service reads the default provider through the
  // fixture's store, and so do the checks below.
  std::unique_ptr<store::Store> faulty = OpenStore(2, opts);
  ASSERT_NE(faulty, nullptr);
  std::unique_ptr<jobs::Job> job = NewNotifications(*faulty, *service_);
  setProvider("mailer");
  ASSERT_EQ(job->Run(ctx_).summary, "cursor initialized at now \u2014 earlier events are not mailed");
  clock_.Advance(std::chrono::milliseconds(1));
  // The invoice stands between two harmless events, so the counts show exactly where the run
  // stopped.
  append("node.enrolled", "n1");
  append("invoice.issued", "inv_a");
  append("node.enrolled", "n2");

  refuse = true;
  jobs::Outcome out = job->Run(ctx_);
  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err.message().find("invoice.issued"), std::string::npos) << out.err.message();
  EXPECT_NE(out.err.message().find("invoices: connection lost"), std::string::npos) << out.err.message();
  // Only the event before the invoice is counted. The failing one leaves the run before the tally
  // and the cursor move.
  EXPECT_EQ(out.summary, "1 event(s) read, 0 mail event(s), 0 sent");
  EXPECT_TRUE(sent_.empty());

  refuse = false;
  // Starts at the invoice and goes on to n2. n1 is not read again, because the failed run had
  // stored the cursor after it.
  EXPECT_EQ(job->Run(ctx_).summary, "2 event(s) read, 1 mail event(s), 1 sent");
  EXPECT_EQ(sentTo(), std::vector<std::string>{"owner@a.test"});
}

TEST(MailCursor, ReadsEachStoredForm) {
  struct Case {
    std::string text;
    std::optional<Cursor> want;
  };
  // The time is required and must be all digits. What follows the last colon counts as a revision
  // only if it is a number: "1700:aaaqb2:42" has revision 42, while in "1700:aaaqb2:x" the whole
  // rest is the id. An empty id may still be followed by a revision.
  const Case cases[] = {
      {"1700:", Cursor{1700, "", std::nullopt}},
      {"1700", Cursor{1700, "", std::nullopt}},
      {"1700:aaaqb2", Cursor{1700, "aaaqb2", std::nullopt}},
      {"1700:aaaqb2:42", Cursor{1700, "aaaqb2", 42}},
      {"1700::42", Cursor{1700, "", 42}},
      {"1700:aaaqb2:x", Cursor{1700, "aaaqb2:x", std::nullopt}},
      {"", std::nullopt},
      {":aaaqb2", std::nullopt},
      {"17x:aaaqb2", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Cursor> got = parseCursor(c.text);
    // Fatal, because the fields below are read from both sides and may be compared only if both
    // are present.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->At, c.want->At) << c.text;
    EXPECT_EQ(got->ID, c.want->ID) << c.text;
    EXPECT_EQ(got->Rev, c.want->Rev) << c.text;
  }
}

TEST_F(NotificationsDbTest, AMailEventQueuesOneWaitingRunAtATime) {
  jobs::JobStore job_store(*st_);
  std::unique_ptr<jobs::Scheduler> scheduler = jobs::NewScheduler(job_store, log::Default());
  ASSERT_FALSE(scheduler->Register(NewNotifications(*st_, *service_)));
  ASSERT_FALSE(job_store.EnsureJob(ctx_, kNotificationsKey, std::chrono::seconds(30)));
  Waker waker(job_store, *scheduler);
  // Counts finished runs as well as waiting ones, so the number never falls and each step below
  // shows whether a run was added.
  auto runs = [&] { return Count("SELECT count(*) FROM job_operations WHERE job_key = 'notifications'"); };

  waker.Notice(ctx_, "node.enrolled", "ev0");
  // An event type without a template queues nothing.
  EXPECT_EQ(runs(), 0);
  waker.Notice(ctx_, "invoice.issued", "ev1");
  EXPECT_EQ(runs(), 1);
  // The first still waits: a wake is enough.
  waker.Notice(ctx_, "payment.recorded", "ev2");
  EXPECT_EQ(runs(), 1);

  // Once it has run, the next event queues the next.
  Result<std::optional<jobs::JobOperation>> claimed =
      job_store.ClaimJobOperationWith(ctx_, kNotificationsKey, "w", {std::string(jobs::kStaleRerun), true});
  ASSERT_TRUE(claimed.ok() && *claimed);
  // Completed under the name "w" that claimed it. With that run finished, none is waiting and the
  // next mail event can queue one.
  ASSERT_FALSE(job_store.CompleteJobOperation(ctx_, (*claimed)->ID, "w", false, "ok"));
  waker.Notice(ctx_, "invoice.overdue", "ev3");
  EXPECT_EQ(runs(), 2);

  // A disabled job is left alone.
  exec("UPDATE jobs SET enabled = 0 WHERE jkey = 'notifications'");
  Waker fresh(job_store, *scheduler);
  fresh.Notice(ctx_, "invoice.issued", "ev4");
  EXPECT_EQ(runs(), 2);
}

}  // namespace
}  // namespace quarnel::mail
