// The install texts: golden forms, what the shell makes of hostile values,
// and the install script run as root in a mount namespace of its own
// against the real routes.
#include <sys/stat.h>

#include "enroll/install_script.h"
#include "enroll/testing_enroll.h"

namespace quarnel::enroll {
namespace {

// Expected text of FetchAndRun for one address. The trap is set before the download, so a failed
// download still removes the temporary file, and "set -e" stops the script before "sh" could run a
// partial one. A failing curl does not trip "set -e", because it is the condition of an "if". n is
// tested after a failure and before the sleep: with n at 5 the function returns 1 at once, which
// makes five calls and four pauses.
constexpr char kFetchInstall[] = R"EOS(set -eu
download() { n=1; while :; do if curl -fsSL --connect-timeout 10 --max-time 120 -o "$2" "$1"; then return 0; fi; if [ "$n" -ge 5 ]; then return 1; fi; n=$((n + 1)); sleep 2; done; }
f="$(mktemp)"
trap 'rm -f "$f"' EXIT HUP INT TERM
download 'https://cp.example/bootstrap/install/tok1' "$f"
sh "$f"
)EOS";

// Compares the generated commands as text; the tests below run them through a shell.
TEST(InstallTextTest, CommandsAreTheQuotedFetchAndRunScripts) {
  EXPECT_EQ(FetchAndRun("https://cp.example/bootstrap/install/tok1"), kFetchInstall);
  EXPECT_EQ(InstallCommand("https://cp.example/", "tok1"), "curl -fsSL 'https://cp.example/bootstrap/install/tok1' | sh")
      << "one slash before bootstrap/";
  EXPECT_EQ(InstallCommand("https://cp.example", "tok1"), "curl -fsSL 'https://cp.example/bootstrap/install/tok1' | sh");
  EXPECT_EQ(InstallScriptURL("https://cp.example/", "tok1"), "https://cp.example/bootstrap/install/tok1");
  // The bootstrap script is quoted twice: the address inside the script, then the whole script as
  // the argument of "sh -c". Each quote around the address therefore appears as '"'"' in the
  // result, which the next expectation looks for.
  EXPECT_TRUE(BootstrapCommand("https://cp.example/", "h1").starts_with("sh -c 'set -eu\n"));
  EXPECT_NE(BootstrapCommand("https://cp.example/", "h1").find("download '\"'\"'https://cp.example/bootstrap/node/h1'"),
            std::string::npos);
  // The quote is closed, a double-quoted single quote follows, and the quote is opened again: a'b
  // becomes 'a' then "'" then 'b', which the shell joins into one word.
  EXPECT_EQ(ShellQuote("a'b"), R"('a'"'"'b')");
  // An empty value must still give a word, or the argument would vanish and those after it would
  // move up one place.
  EXPECT_EQ(ShellQuote(""), "''");
}

// A fake curl and sleep on PATH: curl records the address it was given and
// fails until its `succeed_at`-th call; the fetched script is "true".
struct FakeDownloads {
  TempDir dir;
  explicit FakeDownloads(int succeed_at) {
    fs::create_directories(dir / "bin");
    // The call count is kept in the file "calls", since every curl is a new process; a missing
    // file counts as 0. Count and arguments are written before the success test, so failed calls
    // are recorded too. 22 is curl's own status for an HTTP error under -f. The download function
    // passes eight arguments, the seventh being the file after -o, so the script goes there; the
    // one-line install command passes two and expects the script on standard output.
    writeFile(dir / "bin/curl",
              "#!/bin/sh\n"
              "n=$(cat '" +
                  dir / "calls" + "' 2>/dev/null || echo 0); n=$((n + 1)); echo $n > '" + dir / "calls" +
                  "'\n"
                  "printf '%s\\n' \"$*\" >> '" +
                  dir / "args" +
                  "'\n"
                  "[ $n -ge " +
                  std::to_string(succeed_at) +
                  " ] || exit 22\n"
                  "if [ $# -ge 7 ]; then echo true > \"$7\"; else echo true; fi\n",
              fs::perms(0755));
    // The pause is noted and skipped, so the retry tests take no real time and can still check how
    // long each pause would be.
    writeFile(dir / "bin/sleep", "#!/bin/sh\necho \"$1\" >> '" + dir / "sleeps" + "'\n", fs::perms(0755));
  }
  // The fakes come first on PATH and so win over the real curl and sleep, while mktemp, rm and cat
  // are still found in the system directories.
  std::vector<std::string> env() const { return {"PATH=" + dir / "bin" + ":/usr/bin:/bin", "HOME=" + dir.path()}; }
};

// Runs the command as pasted into a shell.
ShellRun runCommand(const std::string& command, const FakeDownloads& fake) {
  // The command travels as a positional parameter and eval parses it, once, as a prompt would.
  // Splicing it into the outer script would add a layer of quoting and hide mistakes in the
  // command's own.
  return runShell("eval \"$1\"", {command}, fake.env());
}

TEST(InstallTextTest, TheShellParsesAHostileAddressBackToItself) {
  // Holds a single quote, a double quote and both forms of command substitution. If any of them
  // were interpreted, the address recorded by the fake curl would differ from this string.
  const std::string url = "https://cp.example/a'b\"c$(echo no)d`echo no`e";
  // args_start tells the two forms of curl call apart: the one-liner has only -fsSL before the
  // address, the download function has its time limits and an output file. That file comes from
  // mktemp, hence the absolute path after -o.
  struct Case {
    std::string command, args_start, path;
  } cases[] = {
      {InstallCommand(url, "tok1"), "-fsSL ", "/bootstrap/install/tok1"},
      {BootstrapCommand(url, "h1"), "-fsSL --connect-timeout 10 --max-time 120 -o /", "/bootstrap/node/h1"},
  };
  for (const Case& c : cases) {
    // A new fake for each command restarts the count and the argument log, so args holds one line
    // and both ends of it can be checked.
    FakeDownloads fake(1);
    ShellRun r = runCommand(c.command, fake);
    ASSERT_EQ(r.code, 0) << r.output;
    const std::string args = readFile(fake.dir / "args");
    EXPECT_TRUE(args.starts_with(c.args_start)) << args;
    EXPECT_TRUE(args.ends_with(" " + url + c.path + "\n")) << args;
  }
}

TEST(InstallTextTest, DownloadsAreTriedFiveTimesTwoSecondsApart) {
  // Calls 1 and 2 fail and are each followed by a pause of 2; call 3 succeeds and the fetched
  // "true" gives status 0. That makes three calls and two pauses.
  FakeDownloads third(3);
  ShellRun ok = runCommand(BootstrapCommand("https://cp.example", "h1"), third);
  EXPECT_EQ(ok.code, 0) << ok.output;
  EXPECT_EQ(readFile(third.dir / "calls"), "3\n");
  EXPECT_EQ(readFile(third.dir / "sleeps"), "2\n2\n");

  // 99 lies beyond the last try, so all five calls fail. Only four pauses are recorded, because
  // the function gives up after the fifth failure without waiting again.
  FakeDownloads never(99);
  ShellRun failed = runCommand(BootstrapCommand("https://cp.example", "h1"), never);
  EXPECT_NE(failed.code, 0);
  EXPECT_EQ(readFile(never.dir / "calls"), "5\n");
  EXPECT_EQ(readFile(never.dir / "sleeps"), "2\n2\n2\n2\n");
}

InstallValues goldenValues() {
  // The slash after the address and the spaces around the token are there on purpose: the script
  // must hold both values without them. The last control URL is also the one expected as
  // CONTROL_URL.
  return {"https://cp.example/",
          "node-1",
          " tok1 ",
          {"https://control.example.net:8091", "https://cp.example:8091"},
          "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n",
          {{"linux-aarch64", std::string(64, 'b')}, {"linux-x86_64", std::string(64, 'a')}}};
}

TEST(InstallTextTest, GoldenScript) {
  const std::string want = std::string(R"EOS(#!/bin/sh
download() { n=1; while :; do if curl -fsSL --connect-timeout 10 --max-time 120 -o "$2" "$1"; then return 0; fi; if [ "$n" -ge 5 ]; then return 1; fi; n=$((n + 1)); sleep 2; done; }
set -eu
main() {
CP_URL='https://cp.example'
NODE_ID='node-1'
ENROLL_TOKEN='tok1'
CONTROL_URL='https://cp.example:8091'
CONTROL_URLS='["https://control.example.net:8091","https://cp.example:8091"]'
if [ "$(id -u)" != "0" ]; then
  if command -v sudo >/dev/null 2>&1; then
    SELF="$(mktemp)"
    trap 'rm -f "$SELF"' EXIT HUP INT TERM
    download "$CP_URL/bootstrap/install/$ENROLL_TOKEN" "$SELF"
    code=0
    sudo sh "$SELF" || code=$?
    exit "$code"
  fi
  echo 'quarnel-agent install: root needed )EOS") +
                           "\u2014" + R"EOS( re-run the install command with sudo.' >&2
  echo '(Nothing was changed and the enroll token is NOT spent; the same command works again.)' >&2
  exit 1
fi
ARCH="$(uname -s | tr '[:upper:]' '[:lower:]')-$(uname -m)"
case "$ARCH" in
  'linux-aarch64') AGENT_SHA256='bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb' ;;
  'linux-x86_64') AGENT_SHA256='aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' ;;
  *)
    echo "quarnel-agent install: this control plane has no agent for $ARCH; nothing was changed." >&2
    exit 1
    ;;
esac
AGENT_TMP="$(mktemp)"
trap 'rm -f "$AGENT_TMP"' EXIT HUP INT TERM
download "$CP_URL/bootstrap/agent/$ARCH" "$AGENT_TMP"
if [ "$(sha256sum "$AGENT_TMP" | cut -d ' ' -f 1)" != "$AGENT_SHA256" ]; then
  echo 'quarnel-agent install: the downloaded agent does not match its checksum; nothing was changed.' >&2
  exit 1
fi
CONF_DIR=/etc/quarnel-agent
install -d -m 0755 "$CONF_DIR"
cat > "$CONF_DIR/ca.pem" <<'QUARNEL_CA'
-----BEGIN CERTIFICATE-----
QUJD
-----END CERTIFICATE-----
QUARNEL_CA
(umask 077 && cat > "$CONF_DIR/config.json") <<'QUARNEL_CONF'
{
  "cp_url": "https://cp.example",
  "control_url": "https://cp.example:8091",
  "control_urls": [
    "https://control.example.net:8091",
    "https://cp.example:8091"
  ],
  "node_id": "node-1",
  "enroll_token": "tok1",
  "ca_file": "/etc/quarnel-agent/ca.pem"
}
QUARNEL_CONF
chmod 0600 "$CONF_DIR/config.json"
install -m 0755 "$AGENT_TMP" /usr/local/bin/quarnel-agent
rm -f "$AGENT_TMP"
/usr/local/bin/quarnel-agent enroll --config "$CONF_DIR/config.json"
if [ ! -d /run/systemd/system ] || ! command -v systemctl >/dev/null 2>&1; then
  echo 'Quarnel node enrolled.'
  echo 'quarnel-agent install: this machine does not run systemd, so the agent was not installed as a service.' >&2
  echo 'Start it in the foreground and keep it running (in a container, as its command):' >&2
  echo '  /usr/local/bin/quarnel-agent run --config /etc/quarnel-agent/config.json' >&2
  exit 2
fi
/usr/local/bin/quarnel-agent install --config "$CONF_DIR/config.json"
echo 'Quarnel node enrolled.'
}
main
)EOS";
  InstallValues v = goldenValues();
  // Only the token is replaced by its plain form; public_url keeps its trailing slash, so the
  // expected CP_URL also shows the slash being removed.
  v.token = "tok1";
  EXPECT_EQ(InstallScript(v), want);
}

TEST(InstallTextTest, HostileValuesStayDataInVariablesAndConfiguration) {
  TempDir dir;
  const std::string mark = dir / "ran";
  // Both substitutions would create the file named by mark. The \\n is a backslash and an n, not a
  // line break: with the double quote it tests the JSON escaping, while $HOME would show an
  // expansion inside a here-document.
  const std::string url = "https://cp.example/x'y\"z$(touch " + mark + ")`touch " + mark + "`\\n$HOME";
  InstallValues v = goldenValues();
  v.public_url = url;
  v.control_urls = {"https://control.a'b$(touch " + mark + "):8091", url + ":8091"};
  const std::string script = InstallScript(v);
  writeFile(dir / "install.sh", script);
  // sh -n only parses, so a quote left open by one of the values is found without running the
  // script.
  ShellRun syntax = runShell("sh -n \"$1\"", {dir / "install.sh"});
  EXPECT_EQ(syntax.code, 0) << syntax.output;

  // The assignments as the script makes them, and config.json as its
  // here-document writes it.
  ShellRun vars = runShell(
      "eval \"$(grep -E '^(CP_URL|NODE_ID|ENROLL_TOKEN|CONTROL_URL|CONTROL_URLS)=' \"$1\")\"; "
      "printf '%s\\n' \"$CP_URL\" \"$NODE_ID\" \"$ENROLL_TOKEN\" \"$CONTROL_URL\" \"$CONTROL_URLS\"",
      {dir / "install.sh"});
  ASSERT_EQ(vars.code, 0) << vars.output;
  // CONTROL_URLS is expected to be the compact JSON array of the same list, so a dump of the list
  // is compared with what the shell holds after the assignment.
  nlohmann::json urls = v.control_urls;
  EXPECT_EQ(vars.output, url + "\nnode-1\ntok1\n" + v.control_urls.back() + "\n" + urls.dump() + "\n");
  // Cuts out the command that writes config.json, from its subshell to the closing marker. The
  // search for the end skips the opening marker, which stands in quotes on its line.
  const size_t from = script.find("(umask 077");
  const size_t to = script.find("\nQUARNEL_CONF\n");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
  // 14 is the length of the closing marker with the line breaks on both sides, which keeps the
  // here-document complete. CONF_DIR points at the temporary directory, so this piece writes there
  // and not under /etc.
  ShellRun conf = runShell("CONF_DIR=\"$1\"\n" + script.substr(from, to + 14 - from), {dir.path()});
  ASSERT_EQ(conf.code, 0) << conf.output;
  // With exceptions off, invalid JSON gives a discarded value, which is not an object and fails
  // the next check with the shell's output shown.
  nlohmann::json cfg = nlohmann::json::parse(readFile(dir / "config.json"), nullptr, false);
  ASSERT_TRUE(cfg.is_object()) << conf.output;
  EXPECT_EQ(cfg["cp_url"], url);
  EXPECT_EQ(cfg["control_url"], v.control_urls.back());
  EXPECT_EQ(cfg["control_urls"], urls);
  // Checked last, so it covers both the assignments and the here-document.
  EXPECT_FALSE(fs::exists(mark)) << "a value ran as a command";
}

// The install route and the script run as root with tmpfs over the two
// places it installs to, so the machine's own stay untouched.
class InstallRunTest : public EnrollServerTest {
 protected:
  void SetUp() override {
    // Read before anything can fail or skip, because TearDown runs in those cases too and compares
    // against it.
    had_agent_dir_ = fs::exists("/etc/quarnel-agent");
    EnrollServerTest::SetUp();
    if (HasFatalFailure()) return;
    // Asks the kernel by trying: being root is not enough where a container denies new mount
    // namespaces. Such machines skip these tests.
    ShellRun probe = runShell("unshare -m true");
    if (probe.code != 0 || ::geteuid() != 0) GTEST_SKIP() << "mount namespaces are refused here: " << probe.output;
    startServer("");
    // Stands in for the agent binary. It logs its arguments and, on "enroll", copies the
    // configuration ($3, after "enroll --config") and its mode into work_. The copy is needed
    // because the file itself lies on a tmpfs that is gone once the namespace ends.
    standin_ = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + work_ / "calls" +
               "'\nif [ \"$1\" = enroll ]; then cat \"$3\" > '" + work_ / "config.json" + "'; stat -c %a \"$3\" > '" +
               work_ / "mode" + "'; fi\n";
    writeFile(agents_ / "quarnel-agent-linux-x86_64", standin_, fs::perms(0755));
  }

  void TearDown() override {
    EXPECT_EQ(fs::exists("/etc/quarnel-agent"), had_agent_dir_) << "the host's /etc is left as it was";
    EnrollServerTest::TearDown();
  }

  std::string fetchScript(const std::string& token) {
    // Leaves the script in install.sh, where runScript looks for it by default, and replaces the
    // one from an earlier fetch.
    Reply r = call("GET", "/bootstrap/install/" + token);
    EXPECT_EQ(r.status, 200) << r.body;
    writeFile(work_ / "install.sh", r.body);
    return r.body;
  }

  // Runs `command` (the fetched script by default) in the namespace; what
  // it left in the two places is listed after the marker line. The
  // namespace's /etc is a copy on a tmpfs of its own, so even the mount
  // point is never made on the host; /run is a tmpfs too, holding
  // systemd's mark of a running system or not.
  ShellRun runScript(const std::string& path_prefix = "", bool systemd = true, std::string command = "") {
    // The mount point for the copied /etc has to exist before the namespace is entered.
    fs::create_directories(work_ / "etc");
    if (command.empty()) command = "sh " + ShellQuote(work_ / "install.sh");
    // Inside, $1 is the PATH prefix, $2 the command, $3 the agent to compare with, $4 the
    // directory for the copied /etc and $5 whether systemd seems to run. The steps up to the
    // command are joined by &&, so a failed mount skips the command and its status is reported
    // instead. Without systemd, /dev/null is bound over systemctl, which is then no longer
    // executable. The command's status is saved before the listing and returned at the end. An
    // empty prefix becomes a path that does not exist, since an empty PATH entry means the current
    // directory.
    return runShell(
        "unshare -m sh -c 'mount -t tmpfs tmpfs \"$4\" && cp -a /etc/. \"$4\"/ && mkdir -p \"$4/quarnel-agent\" && "
        "mount --bind \"$4\" /etc && mount -t tmpfs tmpfs /etc/quarnel-agent && mount -t tmpfs tmpfs /usr/local/bin && "
        "mount -t tmpfs tmpfs /run && { [ \"$5\" = no ] || mkdir -p /run/systemd/system; } && "
        "{ [ \"$5\" = yes ] || ! [ -e /usr/bin/systemctl ] || mount --bind /dev/null /usr/bin/systemctl; } && "
        "PATH=\"$1:$PATH\" sh -c \"$2\"; code=$?; echo ==left; ls -A /etc/quarnel-agent /usr/local/bin; "
        "cmp -s /usr/local/bin/quarnel-agent \"$3\" && echo same-agent; exit $code' sh \"$@\"",
        {path_prefix.empty() ? work_ / "nothing" : path_prefix, command, agents_ / "quarnel-agent-linux-x86_64",
         work_ / "etc", systemd ? "yes" : "no"});
  }

  TempDir work_;
  std::string standin_;
  bool had_agent_dir_ = false;
};

TEST_F(InstallRunTest, InstallsTheCheckedAgentAndRunsItsEnrolThenInstall) {
  Pending p = pendingNode("edge-1");
  const std::string script = fetchScript(p.token);
  EXPECT_EQ(fetchScript(p.token), script) << "the same text each time";
  // Two fetches have not spent the token; the node stays pending until an agent enrols with it.
  EXPECT_EQ(node(p.node.ID).Status, "pending");
  ShellRun r = runScript();
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("Quarnel node enrolled."), std::string::npos) << r.output;
  // Printed by runScript when the installed file equals the served one byte for byte.
  EXPECT_NE(r.output.find("same-agent"), std::string::npos) << r.output;
  EXPECT_EQ(readFile(work_ / "calls"),
            "enroll --config /etc/quarnel-agent/config.json\ninstall --config /etc/quarnel-agent/config.json\n");
  // The mode was taken while "enroll" ran, so the token in the file was already closed to other
  // users at that point.
  EXPECT_EQ(readFile(work_ / "mode"), "600\n");
  nlohmann::json cfg = nlohmann::json::parse(readFile(work_ / "config.json"), nullptr, false);
  EXPECT_EQ(cfg["node_id"], p.node.ID);
  EXPECT_EQ(cfg["enroll_token"], p.token);
  EXPECT_EQ(cfg["cp_url"], public_url_);
  EXPECT_EQ(cfg["control_url"], control_urls_.back());
  EXPECT_EQ(cfg["control_urls"], nlohmann::json(control_urls_));
  EXPECT_EQ(cfg["ca_file"], "/etc/quarnel-agent/ca.pem");
}

// As an operator pastes it into a root shell of a machine without sudo and
// without systemd (a container): the real agent is installed and enrols,
// the service is not installed, and the script ends with status 2 and the
// command that starts the agent.
TEST_F(InstallRunTest, ThePastedCommandEnrolsWithoutSudoOrSystemdAndSaysHowToStart) {
  ASSERT_NE(::system("command -v sudo >/dev/null 2>&1"), 0) << "this check needs a machine without sudo";
  fs::copy_file(QUARNEL_AGENT_BIN, agents_ / "quarnel-agent-linux-x86_64", fs::copy_options::overwrite_existing);
  Pending p = pendingNode("edge-1");
  ShellRun r = runScript("", false, enroll_->InstallCommand(p.token));
  // A pipeline returns the status of its last command, here the "sh" that reads the script, so its
  // 2 reaches the caller through "curl | sh".
  EXPECT_EQ(r.code, 2) << r.output;
  EXPECT_NE(r.output.find("Quarnel node enrolled.\nquarnel-agent install: this machine does not run systemd, so the "
                          "agent was not installed as a service.\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("\n  /usr/local/bin/quarnel-agent run --config /etc/quarnel-agent/config.json\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("systemctl"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("same-agent"), std::string::npos) << r.output;
  EXPECT_EQ(node(p.node.ID).Status, "enrolled");
  EXPECT_EQ(call("GET", "/bootstrap/install/" + p.token).status, 404) << "the token is spent";
}

// A user who is not root but has sudo: the script fetches itself again and
// runs that copy through sudo, which goes on as root.
TEST_F(InstallRunTest, AUserWithSudoGoesOnThroughSudo) {
  Pending p = pendingNode("edge-1");
  TempDir user;
  // Reports user 1000 although the test runs as root, which sends the script into its sudo branch.
  writeFile(user / "id", "#!/bin/sh\necho 1000\n", fs::perms(0755));
  // Logs what it was asked to run, then resets PATH before running it. Without the reset the
  // second copy would find the fake id again and call sudo once more, without end.
  writeFile(user / "sudo",
            "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" + work_ / "sudo" + "'\nPATH=/usr/bin:/bin exec \"$@\"\n",
            fs::perms(0755));
  ShellRun r = runScript(user.path(), true, enroll_->InstallCommand(p.token));
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(readFile(work_ / "sudo").starts_with("sh /")) << readFile(work_ / "sudo");
  EXPECT_NE(r.output.find("Quarnel node enrolled."), std::string::npos) << r.output;
  // One enroll and one install: the first, unprivileged pass handed over and did no installing of
  // its own.
  EXPECT_EQ(readFile(work_ / "calls"),
            "enroll --config /etc/quarnel-agent/config.json\ninstall --config /etc/quarnel-agent/config.json\n");
}

TEST_F(InstallRunTest, RefusesBeforeWritingAnything) {
  Pending p = pendingNode("edge-1");
  TempDir fake_id;
  writeFile(fake_id / "id", "#!/bin/sh\necho 1000\n", fs::perms(0755));
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string path_prefix, says;
  };
  const Case cases[] = {
      {"not root", [] {}, fake_id.path(),
       "quarnel-agent install: root needed \u2014 re-run the install command with sudo.\n(Nothing was changed and the "
       "enroll token is NOT spent; the same command works again.)"},
      {"binary replaced after the script was made",
       [&] { writeFile(agents_ / "quarnel-agent-linux-x86_64", standin_ + "#", fs::perms(0755)); }, "",
       "the downloaded agent does not match its checksum"},
  };
  for (const Case& c : cases) {
    // Fetched before arrange runs, so the script carries the checksum of the binary as it was, and
    // the replacement comes between script and download.
    fetchScript(p.token);
    c.arrange();
    ShellRun r = runScript(c.path_prefix);
    EXPECT_EQ(r.code, 1) << c.label << ": " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.label << ": " << r.output;
    // Both directories are listed with nothing under their headings, and the missing "same-agent"
    // line confirms that no agent was installed.
    EXPECT_TRUE(r.output.ends_with("==left\n/etc/quarnel-agent:\n\n/usr/local/bin:\n")) << c.label << ": " << r.output;
    EXPECT_FALSE(fs::exists(work_ / "calls")) << c.label;
  }
  EXPECT_EQ(node(p.node.ID).Status, "pending");
  EXPECT_EQ(call("GET", "/bootstrap/install/" + p.token).status, 200) << "the token is not spent";
}

TEST_F(InstallRunTest, AnArchitectureWithoutABinaryIsRefused) {
  Pending p = pendingNode("edge-1");
  // Only the other architecture is now on offer, so the script has a single checksum arm and an
  // x86_64 machine falls through to the refusal.
  fs::rename(agents_ / "quarnel-agent-linux-x86_64", agents_ / "quarnel-agent-linux-aarch64");
  const std::string script = fetchScript(p.token);
  EXPECT_NE(script.find("'linux-aarch64') AGENT_SHA256="), std::string::npos);
  ShellRun r = runScript();
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_NE(r.output.find("has no agent for linux-"), std::string::npos) << r.output;
  EXPECT_TRUE(r.output.ends_with("==left\n/etc/quarnel-agent:\n\n/usr/local/bin:\n")) << r.output;
}

TEST_F(EnrollServerTest, TheInstallRouteRefusesWhatIsNotAPendingToken) {
  Pending p = pendingNode("edge-1");
  Pending expired = pendingNode("edge-2", -1);
  Reply ok = call("GET", "/bootstrap/install/" + p.token);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header.Get("Content-Type"), "text/x-shellscript; charset=utf-8");
  EXPECT_EQ(ok.header.Get("Cache-Control"), "no-store");
  EXPECT_NE(ok.body.find("NODE_ID='" + p.node.ID + "'"), std::string::npos);
  // A token of plausible length that was not issued, an expired one and an escaped space get the
  // same status and text, so the reply does not tell a caller which case applied.
  for (const std::string& token : {std::string(48, 'a'), expired.token, std::string("%20")}) {
    Reply r = call("GET", "/bootstrap/install/" + token);
    EXPECT_EQ(r.status, 404) << token;
    EXPECT_EQ(r.body, "# enrollment token is invalid, already used, or expired\n");
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

// As sign-in does, the enrolment routes refuse an address that keeps
// failing: after ten unknown tokens from one address, every route answers
// 429 there, a good token included, until the failures leave the window.
TEST_F(EnrollServerTest, AnAddressThatKeepsFailingIsRefusedForAWhile) {
  Pending p = pendingNode("edge-1");
  for (int i = 0; i < kFailuresPerAddress; ++i) {
    // The last digit changes with i while the length stays at 48, so these count as failures of
    // the address and not of one repeated token.
    ASSERT_EQ(call("GET", "/bootstrap/install/" + std::string(47, 'a') + std::to_string(i % 10)).status, 404) << i;
  }
  // A refusal keeps the form each route's callers expect: plain text for the two script routes,
  // JSON for the enrolment call.
  struct Case {
    std::string method, path, body, content_type;
  } cases[] = {
      {"GET", "/bootstrap/install/" + p.token, "", "text/plain; charset=utf-8"},
      {"GET", "/bootstrap/node/" + Base64URLEncode("a.1.b"), "", "text/plain; charset=utf-8"},
      {"POST", "/bootstrap/enroll", R"({"node_id":"x","token":"y","csr_b64":""})", "application/json"},
  };
  for (const Case& c : cases) {
    Reply r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 429) << c.path << ": " << r.body;
    EXPECT_EQ(r.header.Get("Retry-After"), "60") << c.path;
    EXPECT_EQ(r.header.Get("Content-Type"), c.content_type) << c.path;
  }
  // The failures were all made at one reading of the test clock. At 59 seconds they still count;
  // at 60, the value given in Retry-After, they are out of the window and the good token works.
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_EQ(call("GET", "/bootstrap/install/" + p.token).status, 429);
  clock_.Advance(std::chrono::seconds(1));
  Reply ok = call("GET", "/bootstrap/install/" + p.token);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(node(p.node.ID).Status, "pending");
}

}  // namespace
}  // namespace quarnel::enroll
