/*
 * Pins the answers of validityMatrix by their exact text. One test walks a grid of the published
 * values, the other tries values outside them; both send each result through Outcome, which turns
 * the Error into text and checks its sentinel and kind on the way. The common start of the
 * expected texts is the sentinel's own message, put there by %w.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "plans/store.h"

namespace quarnel::plans {
namespace {

// Written out in full and not built from the sentinel, so a change of the sentinel's text fails
// here too.
const std::string kV1 = "store: invalid COGS binding (validity matrix): platform cost cannot be passthrough";
const std::string kV2 = "store: invalid COGS binding (validity matrix): platform cost requires hard enforcement";
const std::string kV4 =
    "store: invalid COGS binding (validity matrix): end_customer BYO infra is not invoiced by the platform";
std::string V3(const std::string& owner) {
  return "store: invalid COGS binding (validity matrix): BYO (" + owner + ") cost cannot be platform-metered";
}
// Takes the owner already quoted and escaped, since the matrix prints it with %q.
std::string V5(const std::string& quoted) {
  return "store: invalid COGS binding (validity matrix): unknown cost_owner " + quoted;
}

// The message for `got`, "" for none, after checking that a refusal is the
// matrix's sentinel.
std::string Outcome(const Error& got) {
  if (!got) return "";
  // EXPECT and not ASSERT, which needs a void function; the text is still returned and compared.
  EXPECT_TRUE(Is(got, plans::ErrInvalidCOGSBinding)) << got.message();
  EXPECT_EQ(KindOf(got), ErrorKind::kInvalid) << got.message();
  return got.message();
}

TEST(ValidityMatrix, EveryPublishedCombination) {
  // Columns: invoice party / enforcement as platform/hard, platform/soft,
  // reseller/hard, reseller/soft; "" is allowed.
  struct Row {
    std::string owner, model;
    std::array<std::string, 4> want;
  };
  const std::string ok;
  // Twelve rows by four columns, 48 combinations. Where two rules are broken the earlier one
  // shows: platform, passthrough and soft give kV1 and not kV2; end_customer, metered and platform
  // give V3 and not kV4.
  const std::vector<Row> grid = {
      {"platform", "metered", {ok, kV2, ok, kV2}},
      {"platform", "included", {ok, kV2, ok, kV2}},
      {"platform", "software_fee", {ok, kV2, ok, kV2}},
      {"platform", "passthrough", {kV1, kV1, kV1, kV1}},
      {"reseller", "metered", {V3("reseller"), V3("reseller"), V3("reseller"), V3("reseller")}},
      {"reseller", "included", {ok, ok, ok, ok}},
      {"reseller", "software_fee", {ok, ok, ok, ok}},
      {"reseller", "passthrough", {ok, ok, ok, ok}},
      {"end_customer", "metered", {V3("end_customer"), V3("end_customer"), V3("end_customer"), V3("end_customer")}},
      {"end_customer", "included", {kV4, kV4, ok, ok}},
      {"end_customer", "software_fee", {kV4, kV4, ok, ok}},
      {"end_customer", "passthrough", {kV4, kV4, ok, ok}},
  };
  // In the order of want, which is matched to it by index alone.
  const std::array<std::pair<std::string, std::string>, 4> columns = {
      {{"platform", "hard"}, {"platform", "soft"}, {"reseller", "hard"}, {"reseller", "soft"}}};
  for (const Row& row : grid) {
    for (size_t i = 0; i < columns.size(); ++i) {
      const auto& [party, enforcement] = columns[i];
      EXPECT_EQ(Outcome(validityMatrix(row.owner, row.model, party, enforcement)), row.want[i])
          << row.owner << " " << row.model << " " << party << " " << enforcement;
    }
  }
}

// Only an unknown owner is refused for being unknown. "SOFT" passes with a platform owner because
// the comparison with "soft" is exact.
TEST(ValidityMatrix, ValuesOutsideThePublishedSets) {
  struct Case {
    std::string owner, model, party, enforcement, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "included", "platform", "hard", V5("\"\"")},
           {"re\"seller\n", "included", "reseller", "hard", V5("\"re\\\"seller\\n\"")},
           {"Platform", "included", "platform", "hard", V5("\"Platform\"")},
           {"platform", "barter", "platform", "hard", ""},
           {"platform", "barter", "nobody", "", ""},
           {"platform", "included", "platform", "SOFT", ""},
           {"end_customer", "included", "someone", "hard", ""},
           {"end_customer", "barter", "reseller", "soft", ""},
           {"reseller", "included", "platform", "", ""},
       }) {
    EXPECT_EQ(Outcome(validityMatrix(c.owner, c.model, c.party, c.enforcement)), c.want)
        << c.owner << " " << c.model << " " << c.party << " " << c.enforcement;
  }
}

}  // namespace
}  // namespace quarnel::plans
