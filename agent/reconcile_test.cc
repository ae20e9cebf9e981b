/*
 * Covers the pass from its pure parts up to the running loop. Planning, holders and the ledger are
 * driven through applyReleases with a RecordingStep that notes each call and fails on demand.
 * Whole passes run against a ScriptedServer, whose recorded paths and bodies show what was fetched
 * and posted. LoopTest runs reconcileLoop on its own thread with a fake clock and holds the first
 * pass open, so ticks and signals fall inside it for certain. The ledger tests share one file per
 * test, so loading it again stands for a restart of the agent.
 */
#include "agent/reconcile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "agent/testing/fakes.h"
#include "agent/testing/tempdir.h"
#include "base/files.h"
#include "base/json.h"
#include "base/openssl.h"

namespace quarnel::agent {
namespace {

using testing::Lines;
using testing::ScriptedServer;
using testing::TempDir;

// Goes through the same decoder as a real answer, so the cases can be written as the server's
// JSON. A mistake in that JSON fails the test here.
std::vector<controlapi::Release> Releases(const std::string& json_releases) {
  controlapi::Desired d;
  Error err = json::Decode(R"({"releases":)" + json_releases + "}", d);
  EXPECT_FALSE(err) << err.message();
  return d.Releases;
}

// 24 hex digits, the first 12 bytes of the digest, as long as a content stamp.
std::string Sha256HexPrefix(std::string_view text) { return ossl::Sha256Hex(text).substr(0, 24); }

// Writes "+" for a step to apply and "-" for a removal, so that order and direction are compared
// in one string.
std::string Plan(const std::vector<PlannedStep>& plan) {
  std::string out;
  for (const PlannedStep& p : plan) out += p.step.RKey + (p.absent ? "- " : "+ ");
  return out;
}

// Records every step it runs ("rkey+" or "rkey-") and fails the rkeys it
// is told to.
struct RecordingStep {
  std::map<std::string, std::string> failures;  // rkey -> message
  std::vector<std::string> ran;
  // The function refers to the recorder, which therefore has to outlive it. The call is noted
  // before the failure is looked up, so ran holds failed steps too, but not blocked ones.
  StepFunction fn() {
    return [this](const controlapi::Resource& r, bool absent) {
      ran.push_back(r.RKey + (absent ? "-" : "+"));
      auto it = failures.find(r.RKey);
      return it == failures.end() ? Outcome::Converged() : Outcome::Failed(it->second);
    };
  }
};

class ReconcileTest : public ::testing::Test {
 protected:
  std::string LedgerPath() const { return dir_ / "applied-once.json"; }
  // Each call reads the file anew, as a freshly started agent would.
  OnceLedger NewLedger() { return OnceLedger::Load(LedgerPath(), lines_.log()); }
  TempDir dir_;
  Lines lines_;
};

// Uses the same three resources for both directions, with the removal declared in the middle to
// show that it moves.
TEST_F(ReconcileTest, OrderStepsBothWays) {
  const std::string steps = R"([{"rtype":"file","rkey":"A","spec":{}},
      {"rtype":"file","rkey":"B","spec":{},"ensure":"absent"},
      {"rtype":"file","rkey":"C","spec":{}}])";
  auto present = Releases(R"([{"owner":"o","generation":1,"ensure":"present","resources":)" + steps + "}]");
  auto absent = Releases(R"([{"owner":"o","generation":1,"ensure":"absent","resources":)" + steps + "}]");
  EXPECT_EQ(Plan(orderSteps(present[0])), "A+ C+ B- ");
  // The removal keeps its place at the front, and the two others follow in reverse.
  EXPECT_EQ(Plan(orderSteps(absent[0])), "B- C- A- ");
}

TEST_F(ReconcileTest, SharedIdentities) {
  EXPECT_EQ(sharedIdentity("directory", R"({"path":"/srv/a"})"), "dir:/srv/a");
  EXPECT_EQ(sharedIdentity("apt-package", R"({"package":"nginx"})"), "pkg:nginx");
  EXPECT_EQ(sharedIdentity("system-user", R"({"name":"app"})"), "user:app");
  // A file has a path as well, but its type is not one that releases share.
  EXPECT_EQ(sharedIdentity("file", R"({"path":"/srv/a"})"), "");
  EXPECT_EQ(sharedIdentity("directory", R"({"path":""})"), "");
  // A value of the wrong kind counts as missing and is not turned into text.
  EXPECT_EQ(sharedIdentity("directory", R"({"path":5})"), "");
  EXPECT_EQ(sharedIdentity("directory", "not json"), "");
  // Owners are given as C, B, A to show that the result is sorted. D is absent as a release and E
  // only declares a removal, so neither becomes a holder.
  Holders h = holdersOf(Releases(R"([
      {"owner":"C","generation":1,"ensure":"present","resources":[{"rtype":"directory","rkey":"d","spec":{"path":"/s"}}]},
      {"owner":"B","generation":1,"ensure":"present","resources":[{"rtype":"directory","rkey":"d","spec":{"path":"/s"}}]},
      {"owner":"A","generation":1,"ensure":"present","resources":[{"rtype":"directory","rkey":"d","spec":{"path":"/s"}}]},
      {"owner":"D","generation":1,"ensure":"absent","resources":[{"rtype":"directory","rkey":"d","spec":{"path":"/s"}}]},
      {"owner":"E","generation":1,"ensure":"present","resources":[{"rtype":"directory","rkey":"d","spec":{"path":"/s"},"ensure":"absent"}]}])"));
  // B is left out because it asks for itself.
  EXPECT_EQ(otherHolders(h, "dir:/s", "B"), (std::vector<std::string>{"A", "C"}));
  // D holds nothing, so there is nobody to leave out and all three holders remain.
  EXPECT_EQ(otherHolders(h, "dir:/s", "D"), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(otherHolders(h, "dir:/other", "D").empty());
}

// Each case gives the steps that must run and the full reports as JSON, so member order and the
// omission of empty members are checked too.
TEST_F(ReconcileTest, ReleaseCases) {
  struct Case {
    const char* name;
    std::string releases;
    std::map<std::string, std::string> failures;
    std::vector<std::string> ran;
    std::string reports;
  };
  // Leaves out the key and the ensure, which each case adds itself, so that several releases point
  // at the same directory.
  const std::string dir_s = R"("rtype":"directory","spec":{"v":1,"path":"/srv/s"})";
  // In "second of four fails", s2 makes the report's step 2, s3 and s4 are blocked by it, and
  // release b still runs. In "shared removal kept", A's removal is never called because B and C
  // hold the directory. In the last case the reverse order puts g before f, so the failure of g is
  // step 1 and f is blocked.
  const Case cases[] = {
      {"empty present release",
       R"([{"owner":"a","generation":3,"ensure":"present","resources":[]}])",
       {},
       {},
       R"([{"owner":"a","generation":3,"outcome":"applied","step":0}])"},
      {"empty absent release",
       R"([{"owner":"a","generation":4,"ensure":"absent","resources":[]}])",
       {},
       {},
       R"([{"owner":"a","generation":4,"outcome":"removed","step":0}])"},
      {"second of four fails",
       R"([{"owner":"a","generation":2,"ensure":"present","resources":[
           {"rtype":"file","rkey":"s1","spec":{}},{"rtype":"file","rkey":"s2","spec":{}},
           {"rtype":"directory","rkey":"s3","spec":{}},{"rtype":"file","rkey":"s4","spec":{}}]},
          {"owner":"b","generation":1,"ensure":"present","resources":[{"rtype":"file","rkey":"t1","spec":{}}]}])",
       {{"s2", "disk full"}},
       {"s1+", "s2+", "t1+"},
       R"([{"owner":"a","generation":2,"outcome":"failed","step":2,"message":"file/s2: disk full","steps":[)"
       R"({"rtype":"file","rkey":"s1","outcome":"converged"},)"
       R"({"rtype":"file","rkey":"s2","outcome":"failed","message":"disk full"},)"
       R"({"rtype":"directory","rkey":"s3","outcome":"blocked","message":"blocked by file/s2"},)"
       R"({"rtype":"file","rkey":"s4","outcome":"blocked","message":"blocked by file/s2"}]},)"
       R"({"owner":"b","generation":1,"outcome":"applied","step":1,"steps":[)"
       R"({"rtype":"file","rkey":"t1","outcome":"converged"}]}])"},
      {"shared removal kept",
       R"([{"owner":"C","generation":1,"ensure":"present","resources":[{"rkey":"d",)" + dir_s + R"(}]},
          {"owner":"B","generation":1,"ensure":"present","resources":[{"rkey":"d",)" +
           dir_s + R"(}]},
          {"owner":"A","generation":5,"ensure":"absent","resources":[{"rkey":"d",)" +
           dir_s + R"(}]}])",
       {},
       {"d+", "d+"},
       R"([{"owner":"C","generation":1,"outcome":"applied","step":1,"steps":[{"rtype":"directory","rkey":"d","outcome":"converged"}]},)"
       R"({"owner":"B","generation":1,"outcome":"applied","step":1,"steps":[{"rtype":"directory","rkey":"d","outcome":"converged"}]},)"
       R"({"owner":"A","generation":5,"outcome":"removed","step":1,"steps":[{"rtype":"directory","rkey":"d","outcome":"converged","message":"kept: shared with B, C"}]}])"},
      {"own removal runs",
       R"([{"owner":"A","generation":1,"ensure":"present","resources":[{"rkey":"keep",)" + dir_s +
           R"(},{"rkey":"old",)" + dir_s + R"(,"ensure":"absent"}]}])",
       {},
       {"keep+", "old-"},
       R"([{"owner":"A","generation":1,"outcome":"applied","step":2,"steps":[{"rtype":"directory","rkey":"keep","outcome":"converged"},)"
       R"({"rtype":"directory","rkey":"old","outcome":"converged"}]}])"},
      {"failed removal of an absent release",
       R"([{"owner":"A","generation":9,"ensure":"absent","resources":[{"rtype":"file","rkey":"f","spec":{}},{"rtype":"file","rkey":"g","spec":{}}]}])",
       {{"g", "busy"}},
       {"g-"},
       R"([{"owner":"A","generation":9,"outcome":"failed","step":1,"message":"file/g: busy","steps":[)"
       R"({"rtype":"file","rkey":"g","outcome":"failed","message":"busy"},)"
       R"({"rtype":"file","rkey":"f","outcome":"blocked","message":"blocked by file/g"}]}])"},
  };
  // None of the cases has a once-step, so the ledger stays empty and carries nothing over from one
  // case to the next.
  for (const Case& c : cases) {
    OnceLedger ledger = NewLedger();
    RecordingStep rec;
    rec.failures = c.failures;
    std::vector<controlapi::ReleaseReport> reports = applyReleases(Releases(c.releases), ledger, rec.fn());
    EXPECT_EQ(rec.ran, c.ran) << c.name;
    EXPECT_EQ(json::Encode(reports), c.reports) << c.name;
  }
}

// Tells the three routes of a step apart: answered on the spot, sent to the table, or taken by the
// step function before the table is asked.
TEST_F(ReconcileTest, NoopConvergesWithoutAnExecutor) {
  ExecutorTable table;
  int calls = 0;
  // Only the file type is registered, so a noop that reached the table could not converge.
  table.Register("file", [&calls](std::string_view, bool) {
    ++calls;
    return Outcome::Converged("ran");
  });
  controlapi::Resource noop{"noop", "n", {R"({"v":7})"}, ""};
  Outcome o = applyStep(table, noop, false);
  EXPECT_TRUE(o.converged);
  EXPECT_EQ(o.message, "");
  controlapi::Resource file{"file", "f", {R"({"v":1})"}, ""};
  EXPECT_EQ(applyStep(table, file, false).message, "ran");
  // The transfer step is not in the table: the step function runs it itself.
  controlapi::Resource transfer{"data-transfer", "t", {R"({"v":1})"}, ""};
  // Called directly, applyStep treats a transfer like any unknown type.
  EXPECT_EQ(applyStep(table, transfer, false).message, "resource type data-transfer is not supported by this agent");
  ControlClient client;
  // The address is not meant to answer: the spec is refused before a request would matter.
  StepFunction step = AgentStepFunction(table, TransferLink{[] { return std::string("http://127.0.0.1:1"); }, &client});
  Outcome o2 = step(transfer, false);
  EXPECT_FALSE(o2.converged);
  // This message comes from the transfer code and not from the table, which proves the route.
  EXPECT_EQ(o2.message, "invalid data transfer spec");
  EXPECT_EQ(step(file, false).message, "ran");
  // One call through applyStep and one through the step function; the noop and the transfers added
  // none.
  EXPECT_EQ(calls, 2);
}

// One release with a once file (content c), a plain file before it, and the
// passes over it with the ledger carried on.
TEST_F(ReconcileTest, OnceStepsAcrossPasses) {
  // The mode varies apart from the content, because only the content decides whether the once-step
  // is delivered again.
  auto release = [](const std::string& content_b64, const std::string& mode) {
    return Releases(R"([{"owner":"app","generation":1,"ensure":"present","resources":[
        {"rtype":"file","rkey":"first","spec":{"v":1}},
        {"rtype":"file","rkey":"seed","spec":{"v":1,"once":true,"content_b64":")" +
                    content_b64 + R"(","mode":")" + mode + R"("}}]}])");
  };
  // The seed is the second step of the only release.
  auto step_of = [](const std::vector<controlapi::ReleaseReport>& r) { return r[0].Steps.at(1); };
  OnceLedger ledger = NewLedger();
  RecordingStep rec;

  auto r = applyReleases(release("YQ==", "0600"), ledger, rec.fn());
  EXPECT_EQ(rec.ran, (std::vector<std::string>{"first+", "seed+"}));
  EXPECT_EQ(step_of(r).Message, "");
  // The key is the owner and the resource key, joined by a bar.
  EXPECT_EQ(ledger.entries().count("app|seed"), 1u);

  // Unchanged content (a new mode does not count): not delivered again.
  rec.ran.clear();
  r = applyReleases(release("YQ==", "0644"), ledger, rec.fn());
  EXPECT_EQ(rec.ran, (std::vector<std::string>{"first+"}));
  EXPECT_EQ(step_of(r).Outcome, "converged");
  EXPECT_EQ(step_of(r).Message, "delivered once already");

  // Blocked behind a failure: the entry stays.
  rec.failures["first"] = "boom";
  rec.ran.clear();
  r = applyReleases(release("YQ==", "0644"), ledger, rec.fn());
  // The seed is not even asked for: the step before it failed.
  EXPECT_EQ(rec.ran, (std::vector<std::string>{"first+"}));
  EXPECT_EQ(step_of(r).Outcome, "blocked");
  // The blocked step was still put into the seen set, so the prune spared its entry. Otherwise a
  // passing failure would bring the file back later.
  EXPECT_EQ(ledger.entries().count("app|seed"), 1u);
  rec.failures.clear();
  rec.ran.clear();
  // With the failure gone, the kept entry still prevents a second delivery.
  r = applyReleases(release("YQ==", "0644"), ledger, rec.fn());
  EXPECT_EQ(rec.ran, (std::vector<std::string>{"first+"}));
  EXPECT_EQ(step_of(r).Message, "delivered once already");

  // Changed content: delivered again; a failed delivery is not recorded.
  rec.failures["seed"] = "no";
  rec.ran.clear();
  (void)applyReleases(release("Yg==", "0644"), ledger, rec.fn());
  EXPECT_EQ(rec.ran, (std::vector<std::string>{"first+", "seed+"}));
  // A spec with nothing but the content gives the same stamp as the full one. The ledger still
  // holds the stamp of the old content, so the new one counts as not delivered.
  EXPECT_FALSE(ledger.delivered("app|seed", contentStamp(R"({"content_b64":"Yg=="})")));
  rec.failures.clear();
  rec.ran.clear();
  (void)applyReleases(release("Yg==", "0644"), ledger, rec.fn());
  // The seed runs again because the failed attempt left no mark.
  EXPECT_EQ(rec.ran, (std::vector<std::string>{"first+", "seed+"}));
  EXPECT_TRUE(ledger.delivered("app|seed", contentStamp(R"({"content_b64":"Yg=="})")));

  // The ledger survives a restart through its file.
  OnceLedger reloaded = NewLedger();
  // The second ledger is loaded from the file alone, so equal entries mean that each change was
  // saved.
  EXPECT_EQ(reloaded.entries(), ledger.entries());

  // An answer without releases empties it, file included.
  (void)applyReleases({}, ledger, rec.fn());
  // No release means no key seen, so the prune drops whatever is left.
  EXPECT_TRUE(ledger.entries().empty());
  EXPECT_TRUE(NewLedger().entries().empty());
}

TEST_F(ReconcileTest, ConvergedRemovalForgetsItsLedgerEntry) {
  OnceLedger ledger = NewLedger();
  // The stamps are arbitrary: "other" is delivered because its stamp differs, and a removal does
  // not look at stamps.
  ledger.mark("app|seed", "0123");
  ledger.mark("app|other", "4567");
  RecordingStep rec;
  // The seed still says once, but its ensure makes it a removal, so it must run and not be taken
  // as delivered.
  auto r = applyReleases(Releases(R"([{"owner":"app","generation":2,"ensure":"present","resources":[
      {"rtype":"file","rkey":"other","spec":{"once":true}},
      {"rtype":"file","rkey":"seed","spec":{"once":true},"ensure":"absent"}]}])"),
                         ledger, rec.fn());
  EXPECT_EQ(rec.ran, (std::vector<std::string>{"other+", "seed-"}));
  EXPECT_EQ(ledger.entries().count("app|seed"), 0u);
  // The change has reached the file too, so a restart does not bring the entry back.
  EXPECT_EQ(NewLedger().entries().count("app|seed"), 0u);
}

TEST_F(ReconcileTest, OnceLedgerFile) {
  // Unreadable or broken files give an empty ledger.
  EXPECT_TRUE(NewLedger().entries().empty());
  // Broken text must not stop the agent; it starts as if nothing had been delivered.
  dir_.Write("applied-once.json", "{not json");
  EXPECT_TRUE(NewLedger().entries().empty());

  OnceLedger ledger = NewLedger();
  ledger.mark("b|x", "0000000000000000000000b1");
  ledger.mark("a|y", "0000000000000000000000a1");
  Result<std::string> text = ReadFile(LedgerPath());
  ASSERT_TRUE(text.ok());
  // Written in key order, although b was marked first, and with one entry per line.
  EXPECT_EQ(*text, "{\n  \"a|y\": \"0000000000000000000000a1\",\n  \"b|x\": \"0000000000000000000000b1\"\n}");
  EXPECT_TRUE(ledger.delivered("a|y", "0000000000000000000000a1"));
  EXPECT_FALSE(ledger.delivered("a|y", "0000000000000000000000b1"));
  // An unknown key is not delivered, even when asked with an empty stamp.
  EXPECT_FALSE(ledger.delivered("c|z", ""));

  // prune and forget save only when they dropped something.
  std::filesystem::remove(LedgerPath());
  ledger.prune({"a|y", "b|x"});
  ledger.forget("nothing");
  EXPECT_FALSE(std::filesystem::exists(LedgerPath()));
  // Drops b|x, so this time the file is written again, with one entry.
  ledger.prune({"a|y"});
  EXPECT_EQ(NewLedger().entries().size(), 1u);

  // A failed save is logged; the table in memory keeps the change.
  OnceLedger lost = OnceLedger::Load(dir_ / "missing/applied-once.json", lines_.log());
  lost.mark("k", "s");
  EXPECT_TRUE(lost.delivered("k", "s"));
  // Counts the lines of the whole test, so the earlier loads of a missing and a broken file logged
  // nothing.
  ASSERT_EQ(lines_.got().size(), 1u);
  EXPECT_EQ(lines_.got()[0].rfind("once-ledger: ", 0), 0u) << lines_.got()[0];
}

// Shows which parts of a spec decide whether a once-step counts as changed.
TEST_F(ReconcileTest, ContentStamps) {
  std::string a = contentStamp(R"({"v":1,"path":"/x","content_b64":"YQ==","mode":"0600"})");
  EXPECT_EQ(a.size(), 24u);
  // Path and mode differ but the content is the same, so the stamp is too.
  EXPECT_EQ(a, contentStamp(R"({"v":1,"path":"/y","content_b64":"YQ==","mode":"0644"})"));
  EXPECT_NE(a, contentStamp(R"({"v":1,"path":"/x","content_b64":"Yg==","mode":"0600"})"));
  // The first 12 bytes of SHA-256 over the base64 text itself.
  EXPECT_EQ(a, "ff6c0e5a7b16bb6159c1a6a4");
  // Without a content member the whole spec text is hashed, so a change in any member gives a new
  // stamp.
  std::string whole = R"({"v":1,"name":"app"})";
  EXPECT_EQ(contentStamp(whole), Sha256HexPrefix(whole));
  EXPECT_NE(contentStamp(whole), contentStamp(R"({"v":1,"name":"app2"})"));
  // An empty content member is treated like a missing one, or specs with empty content would all
  // share one stamp.
  EXPECT_EQ(contentStamp(R"({"content_b64":""})"), Sha256HexPrefix(R"({"content_b64":""})"));
}

// Two steps, so the file is step 2 and shows that the numbers count from 1. Shared by the pass and
// loop tests.
const char* kOneRelease =
    R"({"max_generation":7,"releases":[{"owner":"app","generation":7,"ensure":"present","resources":[)"
    R"({"rtype":"noop","rkey":"n","spec":{}},{"rtype":"file","rkey":"f","spec":{"v":1}}]}]})";

TEST_F(ReconcileTest, OnePassFetchesAppliesAndPostsOnce) {
  // One reply for the fetch and one for the post; a retry would show up as a third path.
  ScriptedServer server({{200, kOneRelease}, {200, R"({"applied":1,"skipped":0})"}});
  Endpoints endpoints({server.url()}, lines_.log());
  ControlClient client;
  OnceLedger ledger = NewLedger();
  RecordingStep rec;
  rec.failures["f"] = "nope";
  Reconciler r(endpoints, client, ledger, rec.fn(), lines_.log());
  r.reconcileOnce();
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/agent/desired-state", "/agent/status"}));
  // A failed step does not keep the report from being sent, and the step before it is reported as
  // converged.
  EXPECT_EQ(server.bodies().at(1),
            R"({"releases":[{"owner":"app","generation":7,"outcome":"failed","step":2,"message":"file/f: nope",)"
            R"("steps":[{"rtype":"noop","rkey":"n","outcome":"converged"},)"
            R"({"rtype":"file","rkey":"f","outcome":"failed","message":"nope"}]}]})");
  // A failing step belongs in the report; the log is for trouble with the pass itself.
  EXPECT_TRUE(lines_.got().empty());
}

// A process that the shutdown ended in the middle of step 2 leaves it on
// disk; the next one reports it as cut before its first pass.
TEST_F(ReconcileTest, AStepCutByTheShutdownIsReportedByTheNextProcess) {
  const std::string under_way = dir_ / std::string(kStepUnderWayFile);
  {
    // The first process. Its step function looks at the file from inside the running step, the
    // only time it exists.
    ScriptedServer server({{200, kOneRelease}, {200, "{}"}});
    Endpoints endpoints({server.url()}, lines_.log());
    ControlClient client;
    OnceLedger ledger = NewLedger();
    std::string kept;
    Reconciler r(
        endpoints, client, ledger,
        [&](const controlapi::Resource& step, bool) {
          if (step.RKey == "f") {
            Result<std::string> now = ReadFile(under_way);
            kept = now.ok() ? *now : now.error().message();
            // Any outcome would do here: the file goes once the step has returned, whether it
            // failed or not.
            return Outcome::Failed("the process ends here");
          }
          EXPECT_TRUE(ReadFile(under_way).ok()) << "kept while each step runs";
          return Outcome::Converged();
        },
        lines_.log(), under_way);
    r.reconcileOnce();
    EXPECT_FALSE(ReadFile(under_way).ok()) << "gone once the steps ended";
    // The number is the step's place in the plan, the same as in a report.
    EXPECT_EQ(kept, R"({"owner":"app","generation":7,"step":2,"rtype":"file","rkey":"f"})");
    // The test's process does not really die, so the file is put back with the content read during
    // the step.
    std::ofstream(under_way) << kept;  // as the cut process leaves it
  }
  // The second process. Its server has a single reply, since only the cut step is posted and
  // nothing is fetched.
  ScriptedServer server({{200, "{}"}});
  Endpoints endpoints({server.url()}, lines_.log());
  ControlClient client;
  OnceLedger ledger = NewLedger();
  RecordingStep rec;
  Reconciler r(endpoints, client, ledger, rec.fn(), lines_.log(), under_way);
  r.reportCutStep();
  EXPECT_EQ(server.paths(), std::vector<std::string>{"/agent/status"});
  // The report carries just the cut step. The noop before it is not listed, because the file knows
  // only the step under way.
  EXPECT_EQ(server.bodies().at(0),
            R"({"releases":[{"owner":"app","generation":7,"outcome":"failed","step":2,)"
            R"("message":"file/f: cut by the agent's shutdown",)"
            R"("steps":[{"rtype":"file","rkey":"f","outcome":"failed","message":"cut by the agent's shutdown"}]}]})");
  EXPECT_EQ(lines_.got(),
            std::vector<std::string>{"reconcile: file/f of app generation 7 was cut by the agent's shutdown"});
  // The file was taken away with the report, which is what makes the next call do nothing.
  EXPECT_FALSE(ReadFile(under_way).ok());
  r.reportCutStep();  // reported once
  EXPECT_EQ(server.calls(), 1u);
}

// A failed pass must neither throw nor retry: the server sees the listed paths once and the log
// gets one line.
TEST_F(ReconcileTest, PassFailuresOnlyLog) {
  struct Case {
    std::vector<ScriptedServer::Reply> replies;
    std::vector<std::string> paths;
    std::string log;
  };
  // The first two stop after the fetch. The third succeeds but has no release to report, so
  // nothing is posted or logged. The last one fails only at the post.
  const Case cases[] = {
      {{{503, "busy"}}, {"/agent/desired-state"}, "reconcile: releases HTTP 503"},
      {{{200, "{\"releases\":5}"}}, {"/agent/desired-state"}, "reconcile: decode releases: "},
      {{{200, R"({"releases":[]})"}}, {"/agent/desired-state"}, ""},
      {{{200, kOneRelease}, {500, "store"}}, {"/agent/desired-state", "/agent/status"}, "reconcile: status HTTP 500"},
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.replies);
    Endpoints endpoints({server.url()}, lines_.log());
    ControlClient client;
    OnceLedger ledger = NewLedger();
    RecordingStep rec;
    // The log is shared by all cases, so each starts from an empty one to make the count hold.
    lines_.clear();
    Reconciler(endpoints, client, ledger, rec.fn(), lines_.log()).reconcileOnce();
    EXPECT_EQ(server.paths(), c.paths) << c.log;
    std::vector<std::string> got = lines_.got();
    if (c.log.empty()) {
      EXPECT_TRUE(got.empty()) << got.at(0);
    } else {
      ASSERT_EQ(got.size(), 1u) << c.log;
      // Compared by prefix, since the decoder's own wording follows the text given here.
      EXPECT_EQ(got[0].rfind(c.log, 0), 0u) << got[0];
    }
  }
}

TEST_F(ReconcileTest, TransportErrorsFailOver) {
  ScriptedServer server({{200, kOneRelease}, {200, "{}"}});
  // Nothing is expected to answer at the first address, so the fetch fails before any HTTP status
  // exists.
  Endpoints endpoints({"http://127.0.0.1:1", server.url()}, lines_.log());
  ControlClient client;
  OnceLedger ledger = NewLedger();
  RecordingStep rec;
  Reconciler r(endpoints, client, ledger, rec.fn(), lines_.log());
  r.reconcileOnce();
  // The failed pass ends there; the new base is used from the next pass on and not within the same
  // one.
  EXPECT_EQ(server.calls(), 0u);
  EXPECT_EQ(endpoints.base(), server.url());
  ASSERT_FALSE(lines_.got().empty());
  EXPECT_EQ(lines_.got()[0].rfind("reconcile: get releases: ", 0), 0u) << lines_.got()[0];
  r.reconcileOnce();
  // The second pass both fetches from and posts to the address it moved to.
  EXPECT_EQ(server.calls(), 2u);

  // A report that cannot be posted also moves on, without a retry.
  lines_.clear();
  // One reply is enough, as only the fetch is to arrive here.
  ScriptedServer second({{200, kOneRelease}});
  Endpoints both({second.url(), "http://127.0.0.1:1"}, lines_.log());
  Reconciler r2(
      both, client, ledger,
      [&both](const controlapi::Resource& step, bool) {
        // The move happens in the middle of the pass. postStatus reads the base again and so meets
        // the dead address.
        if (step.RKey == "f") both.failover();  // the post goes to the dead address
        return Outcome::Converged();
      },
      lines_.log());
  r2.reconcileOnce();
  EXPECT_EQ(second.calls(), 1u);
  bool logged = false;
  // Searched for among all lines, because the endpoints log to the same place.
  for (const std::string& l : lines_.got()) logged = logged || l.rfind("reconcile: post status: ", 0) == 0;
  EXPECT_TRUE(logged);
  // The failed post moved on once more, and with two addresses that leads back to the first.
  EXPECT_EQ(both.base(), second.url());
}

// The loop over a server that always has a release; the step of the first
// pass waits for the test's go.
class LoopTest : public ReconcileTest {
 protected:
  // May be called again after Stop: it replaces server, endpoints and reconciler, while the ledger
  // and the channels carry on.
  void Start(FakeTimeSource& time) {
    std::vector<ScriptedServer::Reply> replies;
    // Fifty passes' worth of replies, a fetch and a post each, far more than a test uses.
    for (int i = 0; i < 50; ++i) {
      replies.push_back({200, kOneRelease});
      replies.push_back({200, "{}"});
    }
    server_ = std::make_unique<ScriptedServer>(replies);
    endpoints_ = std::make_unique<Endpoints>(std::vector<std::string>{server_->url()}, lines_.log());
    step_ = [this](const controlapi::Resource& r, bool) {
      // Only the file step counts, so passes_ grows by one per pass. The first is counted before
      // it blocks, which lets the test see that the pass is under way.
      if (r.RKey == "f" && passes_.fetch_add(1) == 0) (void)go_.Receive(Context::Background());
      return Outcome::Converged();
    };
    reconciler_ = std::make_unique<Reconciler>(*endpoints_, client_, ledger_, step_, lines_.log());
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // The clock is held by reference, so the caller must stop the loop before its clock goes away.
    loop_ = std::thread([this, ctx, &time] { reconciler_->reconcileLoop(wake_, time, ctx); });
  }
  void Stop() {
    // Cancel first: the loop leaves its wait only when the context ends, and the join would hang
    // otherwise.
    cancel_();
    loop_.join();
  }
  // Waits (generously) until the server saw n status posts.
  bool WaitForPosts(size_t n) {
    // Up to 2000 rounds of 10 ms, about 20 seconds, before it gives up.
    for (int i = 0; i < 2000; ++i) {
      // A pass makes two requests, so n posts mean 2n calls.
      if (server_->calls() >= 2 * n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  OnceLedger ledger_ = NewLedger();
  ControlClient client_;
  // One slot, so signals that pile up during a pass shrink to one.
  Channel<int> wake_{1};
  Channel<int> go_{1};
  std::atomic<int> passes_{0};
  StepFunction step_;
  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<Endpoints> endpoints_;
  std::unique_ptr<Reconciler> reconciler_;
  CancelFunc cancel_;
  std::thread loop_;
};

// Checks that several wake-ups during one pass are merged and not queued, for signals and for
// ticks apart.
TEST_F(LoopTest, SignalsAndTicksDuringAPassGiveOneFurtherPass) {
  struct Case {
    int wakes, ticks;
  };
  // Two signals without a tick, then three ticks without a signal; both must end with the same
  // number of passes.
  for (Case c : {Case{2, 0}, Case{0, 3}}) {
    FakeTimeSource time;
    // The counter belongs to the fixture, so it is reset to make the first pass of each case block
    // again.
    passes_ = 0;
    Start(time);
    while (passes_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop is still inside its first pass here. The first signal fills the slot and the second
    // finds it taken.
    for (int i = 0; i < c.wakes; ++i) wake_.TryPublish(1);
    // Each interval sets the same flag again, so three ticks leave no more behind than one.
    for (int i = 0; i < c.ticks; ++i) time.Advance(kReconcileInterval);
    // Lets the first pass finish, with the wake-ups already waiting.
    go_.TryPublish(1);
    ASSERT_TRUE(WaitForPosts(2)) << c.wakes << " " << c.ticks;
    // A third pass would follow at once; give it the chance.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // One for the start and one for all that came during it.
    EXPECT_EQ(passes_.load(), 2) << c.wakes << " " << c.ticks;
    // The loop still answers its ticker.
    time.Advance(kReconcileInterval);
    ASSERT_TRUE(WaitForPosts(3));
    Stop();
    // Checked after the join, when no further pass can start.
    EXPECT_EQ(passes_.load(), 3);
  }
}

}  // namespace
}  // namespace quarnel::agent
