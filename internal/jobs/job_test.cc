/*
 * Pins down two things the job settings rely on: how ParamInt reads one integer out of a params
 * text, and which fields of a Setting reach the JSON. The first test runs a table of texts against
 * a fallback of 30, and the second compares encoded text exactly, field order included.
 */
#include "jobs/job.h"

#include <gtest/gtest.h>

namespace quarnel::jobs {
namespace {

// The largest int64 must be read as an integer: as a double it would round up to 2^63 and give 30.
// In contrast, 1e2 is no plain integer and reaches 100 through the double. "+-7" is refused
// although -7 alone parses, and a repeated key yields its last value.
TEST(ParamInt, ReadsNumbersAndDecimalTextAndFallsBackOnAnythingElse) {
  struct Case {
    std::string params;
    int64_t want;
  };
  const Case cases[] = {
      {R"({"history_keep_days":" 7 "})", 7},
      {R"({"history_keep_days":7.9})", 7},
      {R"({"history_keep_days":-7.9})", -7},
      {R"({"history_keep_days":7})", 7},
      {R"({"history_keep_days":1e2})", 100},
      {R"({"history_keep_days":"+12"})", 12},
      {R"({"history_keep_days":"-12"})", -12},
      {R"({"history_keep_days":9223372036854775807})", 9223372036854775807},
      {R"({"history_keep_days":"-9223372036854775808"})", INT64_MIN},
      {R"({"history_keep_days":"seven"})", 30},
      {R"({"history_keep_days":"7x"})", 30},
      {R"({"history_keep_days":"7.5"})", 30},
      {R"({"history_keep_days":"+-7"})", 30},
      {R"({"history_keep_days":""})", 30},
      {R"({"history_keep_days":"9223372036854775808"})", 30},
      // Beyond int64 the truncation would be undefined: the default instead.
      {R"({"history_keep_days":9223372036854775808})", 30},
      {R"({"history_keep_days":1e19})", 30},
      {R"({"history_keep_days":-1e300})", 30},
      {R"({"history_keep_days":null})", 30},
      {R"({"history_keep_days":true})", 30},
      {R"({"history_keep_days":[7]})", 30},
      {R"({"history_keep_days":{"n":7}})", 30},
      {R"({"other":7})", 30},
      {R"({})", 30},
      {R"([7])", 30},
      {R"("7")", 30},
      {"not json", 30},
      {"", 30},
      {R"({"history_keep_days":1,"history_keep_days":2})", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParamInt(c.params, "history_keep_days", 30), c.want) << c.params;
  }
}

TEST(Settings, TheBuiltInSettingLeavesOutItsZeroMinimum) {
  Setting s = HistoryKeepDays();
  EXPECT_EQ(json::Encode(s),
            R"j({"key":"history_keep_days","label":"Keep history (days)","type":"int","default":30,)j"
            R"j("help":"Finished operations older than this are pruned by the job history retention job; 0 keeps )j"
            R"j(them forever.","max":3650})j");
  // Default, Help and Max stay empty here and so drop out, while a minimum of -1 is written
  // because only zero counts as empty.
  Setting own;
  own.Key = "k";
  own.Label = "L";
  own.Type = "bool";
  own.Min = -1;
  EXPECT_EQ(json::Encode(own), R"({"key":"k","label":"L","type":"bool","min":-1})");
}

}  // namespace
}  // namespace quarnel::jobs
