/*
 * Pins the JSON text of the control API records in both directions. The first test encodes filled
 * records and compares them with literal JSON, so a renamed, reordered or newly written key fails
 * it. The second decodes texts that lack some keys and checks that the matching fields stay at
 * their defaults.
 */
#include "controlapi/records.h"

#include <gtest/gtest.h>

namespace quarnel::controlapi {
namespace {

// The wire forms both programs speak, key for key and in order; the texts
// are what the other side's parser and stored documents rely on.
TEST(ControlRecordsTest, EncodeInWireOrder) {
  // The seven figures fill Usage by position and all differ, so two swapped keys would show: the
  // fifth, 4, must come out as disk_total.
  Report rep{"0.3.98", "Debian 12", "n1", {5, 1, 2, 3, 4, 6, 7}, json::Raw{"{\"a\":1}"}, {}};
  EXPECT_EQ(json::Encode(rep),
            R"({"agent_version":"0.3.98","os":"Debian 12","hostname":"n1","cpu_pct":5,"mem_used":1,)"
            R"("mem_total":2,"disk_used":3,"disk_total":4,"net_in":6,"net_out":7,"snapshot":{"a":1}})");
  // With no lines the exact match above has no "logs" key; one line is enough to bring it in.
  rep.Logs = {{1700000000000, "hello"}};
  EXPECT_NE(json::Encode(rep).find(R"("logs":[{"ts":1700000000000,"msg":"hello"}])"), std::string::npos);

  EXPECT_EQ(json::Encode(Command{"c1", "service.restart", 0, "", "", {}}),
            R"({"id":"c1","action":"service.restart","pid":0,"signal":"","pname":"","spec":null})");
  EXPECT_EQ(json::Encode(Result{true, "", "done"}), R"({"ok":true,"error":"","result":"done"})");

  // The resource's empty Ensure drops its key, while the release's own "ensure" is written
  // unconditionally.
  Desired d{3, {Release{"inst:1", 3, "present", {Resource{"file", "f", json::Raw{"{}"}, ""}}}}};
  EXPECT_EQ(json::Encode(d), R"({"max_generation":3,"releases":[{"owner":"inst:1","generation":3,"ensure":"present",)"
                             R"("resources":[{"rtype":"file","rkey":"f","spec":{}}]}]})");

  Status ok{{ReleaseReport{"inst:1", 3, "applied", 1, "", {}}}};
  EXPECT_EQ(json::Encode(ok), R"({"releases":[{"owner":"inst:1","generation":3,"outcome":"applied","step":1}]})");
  Status failed{{ReleaseReport{"o", 2, "failed", 1, "file/f: boom", {StepStatus{"file", "f", "failed", "boom"}}}}};
  EXPECT_EQ(json::Encode(failed),
            R"({"releases":[{"owner":"o","generation":2,"outcome":"failed","step":1,"message":"file/f: boom",)"
            R"("steps":[{"rtype":"file","rkey":"f","outcome":"failed","message":"boom"}]}]})");
}

TEST(ControlRecordsTest, DecodeWhatTheOtherSideOmits) {
  ReleaseReport r;
  ASSERT_FALSE(json::Decode(R"({"owner":"o","generation":4,"outcome":"applied","step":2})", r));
  EXPECT_EQ(r.Owner, "o");
  EXPECT_EQ(r.Generation, 4);
  EXPECT_EQ(r.Step, 2);
  EXPECT_TRUE(r.Message.empty());
  EXPECT_TRUE(r.Steps.empty());

  Report rep;
  ASSERT_FALSE(json::Decode(R"({"agent_version":"v","snapshot":{"processes":[]}})", rep));
  EXPECT_EQ(rep.AgentVersion, "v");
  // Raw holds the nested object's text as it came, not a parsed form.
  EXPECT_EQ(rep.Snapshot.text, R"({"processes":[]})");
  EXPECT_TRUE(rep.Logs.empty());
  // The figures stand flat beside the other keys, in any order.
  ASSERT_FALSE(json::Decode(R"({"net_out":7,"hostname":"n1","cpu_pct":5,"disk_total":4})", rep));
  EXPECT_EQ(rep.Hostname, "n1");
  // Compares all seven fields, so the four figures absent from the text must still be zero.
  EXPECT_EQ(rep.Usage, (Usage{.CPUPct = 5, .DiskTotal = 4, .NetOut = 7}));

  ReportingConfig cfg;
  ASSERT_FALSE(json::Decode(R"({"sentry_dsn":"","environment":"prod","control_urls":["https://a:8091"]})", cfg));
  EXPECT_EQ(cfg.ControlURLs, std::vector<std::string>{"https://a:8091"});
}

}  // namespace
}  // namespace quarnel::controlapi
