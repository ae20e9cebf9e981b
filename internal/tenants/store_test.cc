// Tenants' reads, endpoints, names, passwords, shapes and placement on a
// real, migrated database.
#include <nlohmann/json.hpp>

#include "tenants/testing_tenants.h"

namespace quarnel::tenants {
namespace {

using dovrindb::Lit;

// Runs configurations through tenantEndpoint from JSON text to host, port and TLS, then calls
// splitHostPort directly for the texts it refuses.
TEST(TenantEndpoint, FromTheRolesConfiguration) {
  struct Case {
    std::string config, host;
    int64_t port;
    bool tls;
  };
  // The rows pin the precedence: public_addr beats addr, and its port beats pg_port. ":7000" has
  // nothing before the colon, so it does not split and the whole text becomes the host, with the
  // default port. " 7001 " is accepted because text is trimmed before it is read as a number.
  const Case cases[] = {
      {"{}", "127.0.0.1", 5432, false},
      {"null", "127.0.0.1", 5432, false},
      {R"({"addr":"  10.0.0.5 ","pg_port":6432,"tls":"1"})", "10.0.0.5", 6432, true},
      {R"({"public_addr":"10.1.2.3:7000","pg_port":6432})", "10.1.2.3", 7000, false},
      {R"({"public_addr":"10.1.2.3","pg_port":6432,"addr":"x"})", "10.1.2.3", 6432, false},
      {R"({"public_addr":":7000"})", ":7000", 5432, false},
      {R"({"public_addr":"[::1]:5433"})", "::1", 5433, false},
      {R"({"pg_port":"abc","tls":"yes"})", "127.0.0.1", 5432, false},
      {R"({"pg_port":" 7001 ","tls":true,"addr":""})", "127.0.0.1", 7001, true},
      {R"({"pg_port":6432.9,"addr":7})", "7", 6432, false},
  };
  for (const Case& c : cases) {
    Result<Endpoint> e = tenantEndpoint(c.config);
    ASSERT_TRUE(e.ok()) << c.config << ": " << e.error().message();
    EXPECT_EQ(e->Host, c.host) << c.config;
    EXPECT_EQ(e->Port, c.port) << c.config;
    EXPECT_EQ(e->TLS, c.tls) << c.config;
  }
  // These cover a missing colon, a colon at either end, a port below the range and a port that is
  // no number.
  for (const char* bad : {"host", ":1", "h:", "h:0", "h:x"}) EXPECT_FALSE(splitHostPort(bad).ok()) << bad;
  EXPECT_EQ(splitHostPort("h:1")->second, 1);
  EXPECT_EQ(splitHostPort("h").error().message(), "no port");
  // -2 parses as an integer, so it is the range check that refuses it, with the same message as
  // unreadable text.
  EXPECT_EQ(splitHostPort("h:-2").error().message(), "bad port");
}

// A configured port is a TCP port or the configuration is refused; text
// that reads as no integer keeps the default.
TEST(TenantEndpoint, APortOutsideTheTCPRangeIsRefused) {
  struct Case {
    // Pasted into the configuration as it stands, so 5432 becomes a JSON number and "5432" with
    // its quotes a JSON string; both forms must obey the same range.
    std::string pg_port;  // JSON
    int64_t port;         // 0: refused
  };
  // Only "x" takes the default for being no integer. 1e300 and -1e300 are written out in full and
  // overflow, 1e-300 is cut to 0, and 1 and 65535 are the two ends of the accepted range.
  const Case cases[] = {
      {R"("5432")", 5432}, {"5432", 5432},   {"0", 0},      {"70000", 0},
      {"1e300", 0},        {R"("x")", 5432}, {"-1e300", 0}, {R"("0")", 0},
      {R"("70000")", 0},   {"65535", 65535}, {"1", 1},      {R"("99999999999999999999")", 0},
      {"-5", 0},           {"1e-300", 0},
  };
  for (const Case& c : cases) {
    const std::string config = R"({"pg_port":)" + c.pg_port + "}";
    Result<Endpoint> e = tenantEndpoint(config);
    if (c.port == 0) {
      ASSERT_FALSE(e.ok()) << config;
      EXPECT_TRUE(Is(e.error(), ErrTenantPort)) << config;
      // ErrTenantPort wraps the general plan error, so a caller that checks only for that one must
      // still recognise a refused port.
      EXPECT_TRUE(Is(e.error(), store::ErrInvalidPlanSpec)) << config;
      continue;
    }
    ASSERT_TRUE(e.ok()) << config << ": " << e.error().message();
    EXPECT_EQ(e->Port, c.port) << config;
  }
  EXPECT_EQ(splitHostPort("h:70000").error().message(), "bad port");
  EXPECT_EQ(splitHostPort("h:65535")->second, 65535);
}

TEST(RandomPassword, TwentyFourCharactersOfTheAlphabetOrTheSourcesFailure) {
  FakeRandom random(1);
  // Both passwords are drawn from one source, so they differ only if the second call reads on from
  // where the first stopped.
  Result<std::string> a = randomPassword(random), b = randomPassword(random);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 24u);
  EXPECT_NE(*a, *b);
  // isalnum is undefined for negative values other than EOF, and char may be signed, hence the
  // cast.
  for (char ch : *a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << *a;

  class Broken : public RandomSource {
   public:
    // Fails without touching the buffer, so the test shows that the error is passed on with its
    // cause and no password is made.
    Error Fill(std::span<uint8_t>) override { return Error::New("entropy gone"); }
  } broken;
  Result<std::string> none = randomPassword(broken);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "the random source is unavailable: entropy gone");
}

class TenantsStoreTest : public testing::TenantsDbTest {
 protected:
  // Writes an active, provisioned tenant straight into the table, with no command involved. The
  // resource key is derived from the id, so rows of one subscription get different keys. host and
  // port are the stored endpoint that listings fall back to.
  void tenantRow(const std::string& id, const std::string& sub, const std::string& node, const std::string& host,
                 int64_t port) {
    exec(Format("INSERT INTO tenants (tenant_id, sub_id, resource_key, node_id, ext_id, db_name, user_name, host, "
                "port, tls, status, command_id, message, provisioned, created, updated) VALUES "
                "(%s,%s,%s,%s,'ext_pg','db_x','u_x',%s,%d,0,'active','','',1,1,1)",
                Lit(id), Lit(sub), Lit("pg." + id), Lit(node), Lit(host), port));
  }
};

// Each member is set up to meet a different outcome: not enrolled, no role, full, loaded with two
// tenants, and two that are free. The order of creation matters, because ties and the list of
// reasons follow it.
TEST_F(TenantsStoreTest, PlacementChoosesTheLeastLoadedMemberThatFitsAndSaysWhyOthersDoNot) {
  const std::string pending = member("pending", "", "", false);
  const std::string bare = member("bare", "", "", true, false);
  const std::string full = member("full", "", R"({"databases":10,"max_databases":10})");
  const std::string busy = member("busy", R"({"addr":"10.0.0.1"})");
  const std::string free1 = member("free1", R"({"addr":"10.0.0.2"})", R"({"databases":9,"max_databases":0})");
  const std::string free2 = member("free2", R"({"addr":"10.0.0.3"})");
  // The two rows belong to different subscriptions; load is counted by node alone, so busy stands
  // at 2 against 0 for free1 and free2.
  tenantRow("tn_a", "s_a", busy, "h", 1);
  tenantRow("tn_b", "s_b", busy, "h", 1);
  Result<std::vector<TenantShape>> shapes = tenants().tenantShapesOf(ctx_, "plan_a", 1);
  ASSERT_TRUE(shapes.ok()) << shapes.error().message();
  ASSERT_EQ(shapes->size(), 1u);
  EXPECT_EQ(shapes->front().extID, "ext_pg");

  Result<std::pair<std::string, std::string>> placed = tenants().placeTenant(ctx_, shapes->front());
  ASSERT_TRUE(placed.ok()) << placed.error().message();
  EXPECT_EQ(placed->first, free1) << "the earlier of two equal loads; max 0 is no limit";
  EXPECT_EQ(placed->second, R"({"addr":"10.0.0.2"})");

  TenantShape only_region = shapes->front();
  // A region brings in the provider requirement, which none of these members meets. That test runs
  // before the capacity test, so full is now reported as unbound and not as 10/10.
  only_region.placement.Regions = {"eu-1"};
  // Takes busy out of the logical server, so the expected message has no entry for it.
  exec(Format("DELETE FROM logical_server_nodes WHERE node_id=%s", Lit(busy)));
  Result<std::pair<std::string, std::string>> none = tenants().placeTenant(ctx_, only_region);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), ErrNoMemberFits));
  EXPECT_EQ(none.error().message(),
            "no member node fits: pending: not enrolled; bare: role not assigned; "
            "full: not bound to a provider (the plan requires one); "
            "free1: not bound to a provider (the plan requires one); "
            "free2: not bound to a provider (the plan requires one)");

  TenantShape lost = shapes->front();
  // An unknown logical server is an error of its own, not a list of reasons with no members.
  lost.placement.LogicalServer = "ls_gone";
  EXPECT_EQ(tenants().placeTenant(ctx_, lost).error().message(),
            "plan names logical server ls_gone which does not exist");
}

// Without a region in the shape, the single member gets as far as the capacity test, and 10 of 10
// counts as full.
TEST_F(TenantsStoreTest, AFullServerIsPassedOver) {
  member("full", "", R"({"databases":10,"max_databases":10})");
  Result<std::vector<TenantShape>> shapes = tenants().tenantShapesOf(ctx_, "plan_a", 1);
  ASSERT_TRUE(shapes.ok() && shapes->size() == 1);
  EXPECT_EQ(tenants().placeTenant(ctx_, shapes->front()).error().message(),
            "no member node fits: full: server full (10/10 databases)");
}

TEST_F(TenantsStoreTest, ShapesAreTheTenantResourcesPlacedOnALogicalServer) {
  registerResource("pg.tenant2", "ext_pg", "extension", "tenant");
  registerResource("web.site", "ext_pg", "extension", "");
  // Of the three resources, pg.db has no logical server here and web.site is not of the tenant
  // kind, which leaves pg.tenant2.
  revision("plan_a", 2,
           Format(R"({"settings":{},"resources":[{"resource_key":"pg.db"},{"resource_key":"web.site"},)"
                  R"({"resource_key":"pg.tenant2","placement":{"logical_server":"%s"}}]})",
                  ls_));
  // Stored as it is, so that reading this revision fails; the last two checks contrast that error
  // with the empty list for revision 9, which does not exist.
  revision("plan_a", 3, "not json");
  Result<std::vector<TenantShape>> shapes = tenants().tenantShapesOf(ctx_, "plan_a", 2);
  ASSERT_TRUE(shapes.ok()) << shapes.error().message();
  ASSERT_EQ(shapes->size(), 1u) << "a tenant resource without a logical server yields no shape";
  EXPECT_EQ(shapes->front().resourceKey, "pg.tenant2");
  EXPECT_TRUE(tenants().tenantShapesOf(ctx_, "plan_a", 9)->empty()) << "a missing revision";
  EXPECT_FALSE(tenants().tenantShapesOf(ctx_, "plan_a", 3).ok()) << "an unreadable revision";
}

// Follows one tenant through changes to its node's role and checks after each that the next
// listing shows the configured endpoint, or the stored one when the role gives none.
TEST_F(TenantsStoreTest, ListingsShowTheNodesNameAndTheEndpointAsConfiguredNow) {
  const std::string n = member("db-1", R"({"addr":"10.9.9.9","pg_port":6000})");
  tenantRow("tn_a", "s_1", n, "10.0.0.1", 5432);
  // No node or role goes by this id, so the name stays empty and the endpoint comes from the row.
  tenantRow("tn_b", "s_1", "node_gone", "10.0.0.2", 5433);
  Result<std::vector<Tenant>> listed = tenants().TenantsBySub(ctx_, "s_1");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].NodeName, "db-1");
  EXPECT_EQ((*listed)[0].Host, "10.9.9.9");
  EXPECT_EQ((*listed)[0].Port, 6000);
  EXPECT_EQ((*listed)[1].NodeName, "");
  EXPECT_EQ((*listed)[1].Host, "10.0.0.2") << "no role: the endpoint stored at creation";

  // Removes the role but not the node: the listing still finds the node's name, but the endpoint
  // goes back to 10.0.0.1.
  exec(Format("DELETE FROM node_extensions WHERE node_id=%s", Lit(n)));
  Result<std::vector<Tenant>> on_node = tenants().TenantsOnNode(ctx_, n);
  ASSERT_TRUE(on_node.ok() && on_node->size() == 1);
  EXPECT_EQ(on_node->front().Host, "10.0.0.1");
  exec(Format("INSERT INTO node_extensions (asg_key, node_id, ext_id, created, config) VALUES "
              "(%s,%s,'ext_pg',2,'{\"public_addr\":\"db.example:7000\"}')",
              Lit(n + ":ext_pg"), Lit(n)));
  Result<std::vector<Tenant>> reassigned = tenants().TenantsOnNode(ctx_, n);
  ASSERT_TRUE(reassigned.ok() && reassigned->size() == 1);
  EXPECT_EQ(reassigned->front().Host, "db.example") << "the role assigned again: its new configuration";
  EXPECT_EQ(reassigned->front().Port, 7000);
  // The port is refused, so tenantEndpoint returns an error and host and port both stay as stored;
  // the configuration is not applied in part.
  exec(Format("UPDATE node_extensions SET config='{\"pg_port\":70000}' WHERE node_id=%s", Lit(n)));
  Result<std::vector<Tenant>> refused = tenants().TenantsOnNode(ctx_, n);
  ASSERT_TRUE(refused.ok() && refused->size() == 1);
  EXPECT_EQ(refused->front().Host, "10.0.0.1") << "a port that is no TCP port: the endpoint stored at creation";
  EXPECT_EQ(refused->front().Port, 5432);
  // Encodes the listing taken while the role was gone. An empty command_id is left out of the
  // JSON, whereas a false tls is still written.
  nlohmann::json shown = nlohmann::json::parse(json::Encode(on_node->front()));
  EXPECT_EQ(shown["node_name"], "db-1");
  EXPECT_FALSE(shown.contains("command_id"));
  EXPECT_EQ(shown["tls"], false);
  EXPECT_EQ(shown["provisioned"], true);
}

}  // namespace
}  // namespace quarnel::tenants
