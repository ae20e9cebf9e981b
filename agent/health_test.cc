#include "agent/health.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "agent/testing/tempdir.h"
#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"

namespace quarnel::agent {
namespace {

using testing::TempDir;

std::pair<int64_t, int64_t> Pair(int64_t a, int64_t b) { return {a, b}; }

TEST(Health, OperatingSystemRelease) {
  struct Case {
    std::string text;
    std::string name, pretty;
  };
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Alpine\nPRETTY_NAME=\n", "Alpine", ""},
      {"NAME=\"  spaced in  \"  \nPRETTY_NAME='single'\n", "  spaced in  ", "'single'"},
      {"NAME=first\nNAME=last\n NAME=untrimmed-key\n", "last", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    TempDir root;
    root.Write("etc/os-release", c.text);
    auto [name, pretty] = osRelease(Sys{root.path()});
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(pretty, c.pretty) << c.text;
  }
}

TEST(Health, MemoryNetworkUptimeAndCPUFromFixtureFiles) {
  TempDir root;
  root.Write("proc/meminfo", "MemTotal:       2048 kB\nMemFree:  100 kB\nMemAvailable:   512 kB\nbad\n");
  root.Write("proc/net/dev",
             "Inter-|   Receive                                                |  Transmit\n"
             " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
             "    lo: 999 1 0 0 0 0 0 0 999 1 0 0 0 0 0 0\n"
             "  eth0: 100 1 0 0 0 0 0 0 200 1 0 0 0 0 0 0\n"
             "  eth1: 10 1 0 0 0 0 0 0 x 1 0 0 0 0 0 0\n"
             "  short: 1 2 3\n");
  root.Write("proc/uptime", "12345.67 999.00\n");
  root.Write("proc/stat", "cpu  10 0 10 80 0 0 0 0 0 0\ncpu0 1 1 1 1\n");
  Sys sys{root.path()};
  EXPECT_EQ(memInfo(sys), Pair(2048 * 1024, (2048 - 512) * 1024));
  EXPECT_EQ(netInfo(sys), Pair(110, 200));
  EXPECT_EQ(uptimeSec(sys), 12345);
  EXPECT_EQ(cpuSample(sys), Pair(80, 100));

  root.Write("proc/meminfo", "MemTotal: 2048 kB\n");
  EXPECT_EQ(memInfo(sys).second, 0);
  TempDir empty;
  Sys none{empty.path()};
  EXPECT_EQ(memInfo(none), Pair(0, 0));
  EXPECT_EQ(uptimeSec(none), 0);
  EXPECT_EQ(cpuSample(none), Pair(0, 0));
}

// Writes a fake process under root's /proc.
void Process(const TempDir& root, int pid, const std::string& name, int uid, int rss_kb, int64_t utime,
             const std::string& cmdline, int nice = 0) {
  std::string dir = "proc/" + std::to_string(pid) + "/";
  root.Write(dir + "status", "Name:\t" + name + "\nUid:\t" + std::to_string(uid) + "\t" + std::to_string(uid) + "\n" +
                                 (rss_kb ? "VmRSS:\t" + std::to_string(rss_kb) + " kB\n" : "") + "Threads:\t3\n");
  // The name in parentheses may hold spaces and ")".
  root.Write(dir + "stat", std::to_string(pid) + " (" + name + " x) y) S 1 1 1 0 -1 0 0 0 0 0 " +
                               std::to_string(utime) + " 0 0 0 20 " + std::to_string(nice) + " 3 0\n");
  root.Write(dir + "cmdline", cmdline);
}

TEST(Health, ProcessesAreSortedRedactedAndCut) {
  TempDir root;
  root.Write("etc/passwd", "root:x:0:0::/root:/bin/sh\nann:x:1000:1000::/home/ann:/bin/sh\nshort:x\n");
  Process(root, 1, "init", 0, 100, 0, std::string("/sbin/init\0splash\0", 18));
  Process(root, 2, "kthreadd", 0, 0, 0, "");
  Process(root, 30, "db", 1000, 900, 0, std::string("db\0--password=hunter2\0", 23), -5);
  Process(root, 40, "web", 4242, 50, 0, std::string("web\0--url\0https://u:pw@h/x\0", 28));
  root.Write("proc/50/status", "");
  root.Write("proc/self/status", "Name:\tnot-a-pid\n");
  std::map<int64_t, double> pct = {{40, 12.5}, {30, 1.0}};
  auto list = procs(Sys{root.path()}, 3, pct);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].pid, 40);
  EXPECT_EQ((*list)[0].owner, "4242");
  EXPECT_EQ((*list)[0].command, "web --url https://u:<redacted>@h/x");
  EXPECT_EQ((*list)[1].pid, 30);
  EXPECT_EQ((*list)[1].owner, "ann");
  EXPECT_EQ((*list)[1].priority, -5);
  EXPECT_EQ((*list)[1].command, "db --password=<redacted>");
  EXPECT_EQ((*list)[2].pid, 1);  // equal CPU: more memory first
  EXPECT_EQ((*list)[2].mem_kb, 100);
  EXPECT_EQ((*list)[2].threads, 3);
  EXPECT_EQ((*list)[2].command, "/sbin/init splash");
  EXPECT_EQ(procCmdline(Sys{root.path()}, 2, "kthreadd"), "[kthreadd]");

  TempDir empty;
  EXPECT_FALSE(procs(Sys{empty.path()}, 200, {}).has_value());
}

TEST(Health, ALongCommandLineIsRedactedThenCut) {
  TempDir root;
  const std::string secret = "hunter2-" + std::string(100, 's');
  std::string arg = "--url=https://admin:" + secret + "@db.internal/" + std::string(100 * 1024, 'q');
  Process(root, 60, "big", 0, 10, 0, std::string("big\0", 4) + arg);
  auto list = procs(Sys{root.path()}, 200, {});
  ASSERT_TRUE(list.has_value());
  const std::string& cmd = (*list)[0].command;
  EXPECT_EQ(cmd.rfind("big --url=https://admin:<redacted>@db.internal/qqq", 0), 0u) << cmd.substr(0, 80);
  EXPECT_EQ(cmd.find("hunter2"), std::string::npos);
  EXPECT_EQ(cmd.size(), kMaxCommandBytes + kCutMark.size());
  EXPECT_TRUE(cmd.ends_with(kCutMark));

  // A cut lands between whole UTF-8 sequences.
  std::string euro;
  for (size_t i = 0; i < kMaxCommandBytes; i += 3) euro += "\xe2\x82\xac";
  Process(root, 60, "big", 0, 10, 0, "b " + euro);
  std::string cut = procCmdline(Sys{root.path()}, 60, "big");
  EXPECT_TRUE(cut.ends_with(kCutMark));
  EXPECT_TRUE(utf8::Valid(cut)) << cut.size();
  EXPECT_LE(cut.size(), kMaxCommandBytes + kCutMark.size());
}

TEST(Health, TheProcessListFitsItsBudgetAndKeepsEveryProcess) {
  struct Case {
    std::string name;
    std::string fill;  // repeated to 8 KiB
    size_t processes;
  };
  const Case cases[] = {
      {"plain text", "a", 200},
      {"escaped in JSON", "\x01\"<", 200},
      {"few enough to stay whole", "a", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (size_t pid = 1; pid <= c.processes; ++pid) {
      std::string line;
      while (line.size() < 8192) line += c.fill;
      Process(root, static_cast<int>(pid), "p", 0, static_cast<int>(pid), 0,
              std::string("p\0", 2) + std::to_string(pid) + line);
    }
    auto list = procs(Sys{root.path()}, 200, {});
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), c.processes);
    size_t total = 0;
    for (const Proc& p : *list) {
      total += json::Encode(p.command).size();
      EXPECT_TRUE(p.command.ends_with(kCutMark));
      EXPECT_TRUE(p.command.rfind("p " + std::to_string(p.pid), 0) == 0) << p.command.substr(0, 20);
    }
    EXPECT_LE(total, kProcessCommandBudget);
    if (c.processes == 3) {
      EXPECT_GT(total, 3 * kMaxCommandBytes) << "under the budget nothing is cut further";
    }
  }
}

TEST(Health, RedactionTable) {
  struct Case {
    std::vector<std::string> in, out;
  };
  const Case cases[] = {
      {{"prog", "--password", "-x", "-y"}, {"prog", "--password", "<redacted>", "-y"}},
      {{"prog", "--API_key=1", "-ApI-KeY=2", "--my-token=3", "--author=4", "--name=5"},
       {"prog", "--API_key=<redacted>", "-ApI-KeY=<redacted>", "--my-token=<redacted>", "--author=<redacted>",
        "--name=5"}},
      {{"mysql", "-psecret", "db"}, {"mysql", "-p<redacted>", "db"}},
      {{"mysql", "-p", "db"}, {"mysql", "-p", "db"}},
      {{"env", "PASSWORD=x", "TOKEN=y"}, {"env", "PASSWORD=x", "TOKEN=y"}},
      {{"--password-manager", "--secret", "v"}, {"--password-manager", "--secret", "<redacted>"}},
      {{"prog", "--token"}, {"prog", "--token"}},
      // A URL's password, in any argument and any option form.
      {{"curl", "https://alice:s3cr3t@example.com/a", "--proxy=http://p:q@proxy:3128"},
       {"curl", "https://alice:<redacted>@example.com/a", "--proxy=http://p:<redacted>@proxy:3128"}},
      {{"psql", "postgres://app:pa:ss@db:5432/x?sslmode=require"},
       {"psql", "postgres://app:<redacted>@db:5432/x?sslmode=require"}},
      {{"git", "https://user@host/repo", "https://host/a:b@c"},
       {"git", "https://user@host/repo", "https://host/a:b@c"}},
      {{"x", "s://u:x://h:p@y", "1://u:p@h", "a+b://u:p@h w://u:q@h"},
       {"x", "s://u:x://h:<redacted>@y", "1://u:p@h", "a+b://u:<redacted>@h w://u:<redacted>@h"}},
      {{"https://u:pw@h/prog", "-tokenless"}, {"https://u:<redacted>@h/prog", "-tokenless"}},
      // Arguments long enough to have overflowed a recursive matcher's stack.
      {{"prog", "x://" + std::string(100000, 'a') + ":pw@h"},
       {"prog", "x://" + std::string(100000, 'a') + ":<redacted>@h"}},
      {{"prog", "--db=pg://u:" + std::string(100000, 'p') + "@h"}, {"prog", "--db=pg://u:<redacted>@h"}},
      {{"prog", "--" + std::string(100000, 'a') + "PassWord=" + std::string(100000, 'b')},
       {"prog", "--" + std::string(100000, 'a') + "PassWord=<redacted>"}},
      {{"prog",
        [] {
          std::string s;
          for (int i = 0; i < 30000; ++i) s += "a://";
          return s;
        }()},
       {"prog",
        [] {
          std::string s;
          for (int i = 0; i < 30000; ++i) s += "a://";
          return s;
        }()}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redactArgv(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(Health, MountsAreDevicesOncePerMountPointAtMostTwelve) {
  TempDir root;
  std::string text =
      "proc /proc proc rw 0 0\n/dev/sda1 / ext4 rw 0 0\n/dev/sda1 /again ext4 rw 0 0\n"
      "/dev/sdb1 / ext4 rw 0 0\n/dev/short\n";
  for (int i = 0; i < 14; ++i) text += "/dev/loop" + std::to_string(i) + " /m" + std::to_string(i) + " ext4 rw 0 0\n";
  root.Write("proc/mounts", text);
  for (int i = 0; i < 14; ++i) root.Write("m" + std::to_string(i) + "/.keep", "");
  root.Write("again/.keep", "");
  auto list = mounts(Sys{root.path()});
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 12u);
  EXPECT_EQ((*list)[0].path, "/");
  EXPECT_EQ((*list)[0].fstype, "ext4");
  EXPECT_GT((*list)[0].total, 0);
  EXPECT_EQ((*list)[1].path, "/again");  // the same device at a second place
  EXPECT_EQ((*list)[2].path, "/m0");
  EXPECT_EQ(list->back().path, "/m9");
}

void UseFakes(const TempDir& state, bool with_systemctl) {
  ::setenv("QUARNEL_FAKE_STATE", state.path().c_str(), 1);
  ::setenv("PATH", with_systemctl ? (std::string(QUARNEL_AGENT_FAKES) + ":/usr/bin:/bin").c_str() : "/nonexistent", 1);
}

TEST(Health, ServicesFromTheServiceManager) {
  std::string saved_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  TempDir state;
  state.Write("units",
              "ssh.service loaded active running OpenBSD Secure Shell server\n"
              "gone.service not-found inactive dead gone.service\n"
              "hidden.service masked inactive dead hidden.service\n"
              "live.service masked active running Masked but running\n"
              "cron.timer loaded active waiting Daily\n"
              "short.service loaded\n"
              "nofile.service loaded inactive dead No unit file entry\n");
  state.Write("unit-files", "ssh.service enabled enabled\nlive.service masked enabled\nbad\n");
  UseFakes(state, true);
  std::vector<Svc> list = services(300);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "ssh");
  EXPECT_EQ(list[0].active, "active");
  EXPECT_EQ(list[0].sub, "running");
  EXPECT_EQ(list[0].enabled, "enabled");
  EXPECT_EQ(list[0].description, "OpenBSD Secure Shell server");
  EXPECT_EQ(list[1].name, "live");
  EXPECT_EQ(list[2].name, "nofile");
  EXPECT_EQ(list[2].enabled, "");
  EXPECT_EQ(*ReadFile(state / "systemctl.calls"),
            "list-units --type=service --all --no-legend --no-pager --plain\n"
            "list-unit-files --type=service --no-legend --no-pager --plain\n");
  EXPECT_EQ(services(2).size(), 2u);

  state.Write("fail-list-unit-files", "");
  list = services(300);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].enabled, "");
  state.Write("fail-list-units", "");
  EXPECT_TRUE(services(300).empty());

  UseFakes(state, false);
  EXPECT_TRUE(services(300).empty());
  ::setenv("PATH", saved_path.c_str(), 1);
}

TEST(Health, GatewayStatusIsFreshForNinetySeconds) {
  TempDir dir;
  FakeTimeSource clock(1800000000000);
  struct Case {
    int64_t age_ms;
    bool kept;
  };
  for (const Case& c : {Case{0, true}, Case{90000, true}, Case{91000, false}}) {
    std::string path = dir.Write("status.json",
                                 "{\"version\":\"0.3.98\",\"routes\":2,\"active\":1,\"accepted\":7,"
                                 "\"refused\":1,\"updated\":" +
                                     std::to_string(clock.NowMillis() - c.age_ms) + "}");
    auto st = readGatewayStatus(path, clock);
    EXPECT_EQ(st.has_value(), c.kept) << c.age_ms;
    if (st) {
      EXPECT_EQ(st->routes, 2);
      EXPECT_EQ(st->accepted, 7);
    }
  }
  EXPECT_FALSE(readGatewayStatus(dir.Write("status.json", "not json"), clock).has_value());
  EXPECT_FALSE(readGatewayStatus(dir / "missing.json", clock).has_value());
}

TEST(Health, ReportAndSnapshotJsonInKeyOrder) {
  std::string saved_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  TempDir state;
  UseFakes(state, false);  // no service manager: services left out
  TempDir root;
  root.Write("etc/os-release", "NAME=Plain\n");
  root.Write("proc/sys/kernel/hostname", "node-a\n");
  root.Write("proc/sys/kernel/osrelease", " 6.1.0 \n");
  root.Write("proc/meminfo", "MemTotal: 4 kB\n");
  FakeTimeSource clock(1800000000000);
  HealthEnv env;
  env.sys = Sys{root.path()};
  env.clock = &clock;
  env.pause = [] {};
  Report r = collectReport(env);
  ::setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(r.OS, "Plain");
  EXPECT_EQ(r.Hostname, "node-a");
  EXPECT_EQ(r.Usage.MemTotal, 4096);
  EXPECT_EQ(r.Usage.MemUsed, 0);
  std::string body = json::Encode(r);
  EXPECT_EQ(body.rfind("{\"agent_version\":\"0.3.98\",\"os\":\"Plain\",\"hostname\":\"node-a\",\"cpu_pct\":0,"
                       "\"mem_used\":0,\"mem_total\":4096,\"disk_used\":",
                       0),
            0u)
      << body;
  EXPECT_EQ(body.find("\"logs\""), std::string::npos);
  const std::string& snap = r.Snapshot.text;
  EXPECT_EQ(snap.rfind("{\"delivery_capabilities\":[\"release@1\",\"directory@1\",\"loop-volume-grow@1\","
                       "\"service-stop@1\",\"data-transfer@1\",\"apt-package-masked-services@1\",\"ext-sandbox@1\","
                       "\"net-local@1\",\"gateway@1\",\"agent-update@1\"],\"agent_version\":\"0.3.98\","
                       "\"hostname\":\"node-a\",\"kernel\":\"6.1.0\",\"os_name\":\"Plain\",\"os_version\":\"\","
                       "\"cpu_count\":",
                       0),
            0u)
      << snap;
  EXPECT_NE(snap.find(",\"uptime_sec\":0,\"collected_at\":\""), std::string::npos) << snap;
  EXPECT_NE(snap.find("\"storage\":null"), std::string::npos) << snap;
  EXPECT_NE(snap.find("\"processes\":null"), std::string::npos) << snap;
  EXPECT_EQ(snap.find("\"services\""), std::string::npos) << snap;
  EXPECT_EQ(snap.find("\"gateway\""), std::string::npos) << snap;
  EXPECT_EQ(snap.back(), '}');

  r.Logs.push_back(LogLine{5, "a"});
  EXPECT_NE(json::Encode(r).find(",\"logs\":[{\"ts\":5,\"msg\":\"a\"}]}"), std::string::npos);
}

TEST(Health, NoOsReleaseIsLinux) {
  TempDir root;
  HealthEnv env;
  env.sys = Sys{root.path()};
  env.pause = [] {};
  Report r = collectReport(env);
  EXPECT_EQ(r.OS, "linux");
}

}  // namespace
}  // namespace quarnel::agent
