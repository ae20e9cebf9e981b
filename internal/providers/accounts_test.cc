/*
 * Feeds fixed replies and hand-filled lists through the account parser and the reference counter
 * and compares the exact results. Replies that are no JSON, or hold no usable list, must give an
 * empty result rather than a failure. Each test is a table walked by one loop, so a new rule needs
 * only a new row.
 */
#include "providers/accounts.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quarnel::providers {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Flattens the refs so that one EXPECT_EQ checks ids, names, order and length together.
Pairs pairs(const std::vector<accountRef>& refs) {
  Pairs out;
  for (const accountRef& r : refs) out.emplace_back(r.ID, r.Name);
  return out;
}

TEST(ProviderAccounts, ReadsTextsAndObjectsAndSkipsTheRest) {
  struct Case {
    std::string label, reply;
    Pairs want;
  };
  // In the first row three of six entries survive: a bare text serves as both id and name, and a
  // missing label falls back to the id.
  const Case cases[] = {
      {"every form at once",
       R"({"accounts":["main",{"id":"a2","label":"Second"},{"id":"a3"},"",{"label":"orphan"},7]})",
       {{"main", "main"}, {"a2", "Second"}, {"a3", "a3"}}},
      {"an empty label", R"({"accounts":[{"id":"a1","label":""}]})", {{"a1", "a1"}}},
      {"ids and labels that are no texts", R"({"accounts":[{"id":5},{"id":"a1","label":9},null,true,[]]})",
       {{"a1", "a1"}}},
      {"other members beside the list", R"({"error":"","accounts":["x"],"more":1})", {{"x", "x"}}},
      {"no list", R"({"accounts":"main"})", {}},
      {"no accounts key", R"({"error":"locked"})", {}},
      {"a list alone", R"(["main"])", {}},
      {"no JSON", "accounts", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(pairs(providerAccounts(c.reply)), c.want) << c.label;
}

TEST(AccountRefs, DescribeCountsTheKindsWithEntries) {
  // Entries stay default-made, as only the list sizes matter here.
  auto refs = [](size_t zones, size_t nodes, size_t offers) {
    accountRefs r;
    r.Zones.resize(zones);
    r.Nodes.resize(nodes);
    r.Offers.resize(offers);
    return r;
  };
  struct Case {
    accountRefs refs;
    size_t total;
    std::string describe;
  };
  const Case cases[] = {
      {refs(1, 0, 0), 1, "1 DNS zone"},
      {refs(2, 1, 0), 3, "2 DNS zones, 1 node"},
      {refs(0, 3, 1), 4, "3 nodes, 1 offer"},
      {refs(1, 1, 2), 4, "1 DNS zone, 1 node, 2 offers"},
      {refs(0, 0, 0), 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.refs.total(), c.total) << c.describe;
    EXPECT_EQ(c.refs.describe(), c.describe);
  }
}

}  // namespace
}  // namespace quarnel::providers
