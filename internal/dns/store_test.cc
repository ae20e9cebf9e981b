/*
 * Checks how the DNS ledger treats rows that a subscription claims but that have no provider
 * reference yet: which rows count as such, and how releasing them deletes rows and writes events.
 * The fixture inserts ledger rows with plain SQL, so a test can set the reference or leave it
 * empty. The tests then call the store and read the tables back.
 */
#include "dns/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "dovrin-db-clients/literal.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::dns {
namespace {

using dovrindb::Lit;

class DNSLedgerTest : public quarnel::testing::StoreDbTest {
 protected:
  DNSStore dns() { return DNSStore(*st_, nullptr); }
  // The name is "n" plus the id, so rec_a shows up as nrec_a in the event data checked below. A
  // failed ASSERT leaves this helper but not the test that called it.
  void Record(const std::string& id, const std::string& sub, const std::string& provider_ref) {
    Error err = conn().Exec(
        ctx_, Format("INSERT INTO dns_records (record_id, zone_id, name, rtype, value, ttl_seconds, provider_ref, "
                     "sub_id, created) VALUES (%s,'zone_1',%s,'CNAME','',300,%s,%s,1)",
                     Lit(id), Lit("n" + id), Lit(provider_ref), Lit(sub)));
    ASSERT_TRUE(err.ok()) << err.message();
  }
  int64_t Events() { return Count("SELECT count(*) FROM events WHERE event_type='dns.record_removed'"); }
};

TEST_F(DNSLedgerTest, UnplacedRowsAreTheClaimedOnes) {
  // rec_a and rec_c have a subscription and an empty reference; rec_b has a reference and rec_d
  // has no subscription.
  Record("rec_a", "sub_1", "");
  Record("rec_b", "sub_1", "prov-b");
  Record("rec_c", "sub_1", "");
  Record("rec_d", "", "");
  auto rows = dns().unplacedDNSRows(ctx_, "sub_1");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<std::string>{"rec_a", "rec_c"}));
  // Publication takes a row out of the list.
  ASSERT_TRUE(conn().Exec(ctx_, "UPDATE dns_records SET provider_ref='prov-a' WHERE record_id='rec_a'").ok());
  EXPECT_EQ(*dns().unplacedDNSRows(ctx_, "sub_1"), (std::vector<std::string>{"rec_c"}));
  // The platform's rows (no subscription) are never a subscription's.
  EXPECT_TRUE(dns().unplacedDNSRows(ctx_, "")->empty());
}

TEST_F(DNSLedgerTest, RemoveAndRelease) {
  // Removing a record that does not exist succeeds and writes no event.
  ASSERT_TRUE(dns().RemoveDNSRecord(ctx_, "rec_missing", "staff").ok());
  EXPECT_EQ(Events(), 0);

  Record("rec_a", "sub_1", "");
  Record("rec_b", "sub_1", "prov-b");
  Record("rec_c", "sub_1", "");
  Released r = dns().releaseUnplacedDNS(ctx_, "sub_1", "signup:a@b.c");
  ASSERT_TRUE(r.Err.ok()) << r.Err.message();
  EXPECT_EQ(r.Removed, 2);
  // rec_b stays because it has a provider reference.
  EXPECT_EQ(Column("SELECT record_id FROM dns_records"), (std::vector<std::string>{"rec_b"}));
  EXPECT_EQ(Events(), 2);
  EXPECT_EQ(Column("SELECT data FROM events WHERE event_type='dns.record_removed'").front(), R"({"name":"nrec_a"})");
  EXPECT_EQ(Column("SELECT aggregate_id FROM events WHERE event_type='dns.record_removed'").front(), "zone_1");
  // Nothing unplaced is left, so a second release removes 0 rows.
  EXPECT_EQ(dns().releaseUnplacedDNS(ctx_, "sub_1", "staff").Removed, 0);
}

TEST_F(DNSLedgerTest, ReleaseStopsAtTheFirstFailure) {
  int batches = 0;
  store::Store::Options opts{clock_};
  // Refuses the second atomic batch sent through this store. One row gone and two left shows that
  // each row is released in its own batch; a single batch for the three would never reach the
  // refusal.
  opts.before_send = [&](std::string_view text) -> Error {
    if (text.starts_with("ATOMIC") && ++batches == 2) return Error::New("refused for the test");
    return Error();
  };
  auto failing = OpenStore(2, opts);
  ASSERT_NE(failing, nullptr);
  Record("rec_a", "sub_1", "");
  Record("rec_b", "sub_1", "");
  Record("rec_c", "sub_1", "");
  Released r = DNSStore(*failing, nullptr).releaseUnplacedDNS(ctx_, "sub_1", "staff");
  EXPECT_EQ(r.Err.message(), "refused for the test");
  EXPECT_EQ(r.Removed, 1);
  EXPECT_EQ(Column("SELECT record_id FROM dns_records"), (std::vector<std::string>{"rec_b", "rec_c"}));
}

}  // namespace
}  // namespace quarnel::dns
