/*
 * Pins the JSON form of the plan records in both directions: one test decodes grant inputs, the
 * other encodes records and compares their text. The exact comparisons fix key order too, so
 * reordering a record's members can fail here.
 */
#include <gtest/gtest.h>

#include "plans/spec.h"

namespace quarnel::plans {
namespace {

TEST(PlanRecords, AGrantInputCarriesTheGrantsKeysAtItsOwnLevel) {
  GrantInput in;
  ASSERT_TRUE(json::Decode(R"({"resource_key":"ext.db","max_qty":3,"config":{"b": 1,"a":[2]},)"
                           R"("placement":{"logical_server":"ls_1"},"pricing":{"flat_minor":500,"unit_price_minor":7}})",
                           in)
                  .ok());
  EXPECT_EQ(in.Grant.ResourceKey, "ext.db");
  EXPECT_EQ(in.Grant.MaxQty, 3);
  // The config stays raw text: the space after "b": and b standing before a both survive, so a
  // decoder that reformatted or sorted it would fail.
  EXPECT_EQ(in.Grant.Config.text, R"({"b": 1,"a":[2]})");
  ASSERT_TRUE(in.Grant.Placement.has_value());
  EXPECT_EQ(in.Grant.Placement->LogicalServer, "ls_1");
  ASSERT_TRUE(in.Pricing.has_value());
  EXPECT_EQ(in.Pricing->FlatMinor, 500);
  EXPECT_EQ(in.Pricing->UnitPriceMinor, 7);

  GrantInput bare;
  ASSERT_TRUE(json::Decode(R"({"resource_key":"core.disk","tariff_id":"tariff_1"})", bare).ok());
  EXPECT_FALSE(bare.Pricing.has_value());
  EXPECT_EQ(bare.Grant.TariffID, "tariff_1");
}

TEST(PlanRecords, EmptyKeysAreLeftOut) {
  EXPECT_EQ(json::Encode(PlanSpec{}), R"({"settings":{"billing_type":""},"resources":[]})");
  Plan p;
  p.PlanID = "plan_1";
  // Only group_name is dropped when empty; group_id and owner_org stay as empty strings, and
  // is_base is written as the number 0.
  EXPECT_EQ(json::Encode(p), R"({"plan_id":"plan_1","owner_org":"","base_plan_id":"","name":"","is_base":0,)"
                             R"("status":"","head_revision":0,"created":0,"group_id":""})");
  p.GroupName = "Web";
  EXPECT_NE(json::Encode(p).find(R"("group_name":"Web")"), std::string::npos);
  // The third value, 0, is the one whose key is missing from the output.
  PaymentInterval i{"month", 3, 0, 5};
  EXPECT_EQ(json::Encode(i), R"({"unit":"month","size":3,"setup_discount_percent":5})");
}

}  // namespace
}  // namespace quarnel::plans
