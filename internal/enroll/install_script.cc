#include "enroll/install_script.h"

#include "base/json.h"
#include "base/strings.h"
#include "enroll/server.h"
#include "enroll/store.h"
#include "fleet/nodes_store.h"
#include "http/server.h"

namespace quarnel::enroll {

namespace {

// Up to five tries, two seconds apart; one line so that it fits the
// one-line commands as well as the script.
constexpr std::string_view kDownload =
    "download() { n=1; while :; do if curl -fsSL --connect-timeout 10 --max-time 120 -o \"$2\" \"$1\"; then "
    "return 0; fi; if [ \"$n\" -ge 5 ]; then return 1; fi; n=$((n + 1)); sleep 2; done; }";

constexpr std::string_view kInvalidToken = "# enrollment token is invalid, already used, or expired";

}  // namespace

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string PublicBase(std::string_view public_url) {
  if (public_url.ends_with('/')) public_url.remove_suffix(1);
  return std::string(public_url);
}

std::string FetchAndRun(std::string_view url) {
  std::string s = "set -eu\n";
  s += kDownload;
  s += "\nf=\"$(mktemp)\"\ntrap 'rm -f \"$f\"' EXIT HUP INT TERM\ndownload ";
  s += ShellQuote(url);
  s += " \"$f\"\nsh \"$f\"\n";
  return s;
}

std::string InstallScriptURL(std::string_view public_url, std::string_view token) {
  return PublicBase(public_url) + "/bootstrap/install/" + std::string(token);
}

std::string InstallCommand(std::string_view public_url, std::string_view token) {
  return "curl -fsSL " + ShellQuote(InstallScriptURL(public_url, token)) + " | sh";
}

std::string BootstrapCommand(std::string_view public_url, std::string_view handle) {
  return "sh -c " + ShellQuote(FetchAndRun(PublicBase(public_url) + "/bootstrap/node/" + std::string(handle)));
}

std::string AgentConfigJSON(const InstallValues& v) {
  std::string out;
  json::Writer w(out, {.escape_html = false, .indent = "  "});
  w.BeginObject();
  w.Key("cp_url");
  w.String(PublicBase(v.public_url));
  w.Key("control_url");
  w.String(v.control_urls.empty() ? "" : v.control_urls.back());
  w.Key("control_urls");
  w.BeginArray();
  for (const std::string& u : v.control_urls) w.String(u);
  w.EndArray();
  w.Key("node_id");
  w.String(v.node_id);
  w.Key("enroll_token");
  w.String(v.token);
  w.Key("ca_file");
  w.String("/etc/quarnel-agent/ca.pem");
  w.EndObject();
  return out;
}

std::string InstallScript(const InstallValues& v) {
  std::string urls;
  json::Writer uw(urls, {.escape_html = false, .indent = ""});
  uw.BeginArray();
  for (const std::string& u : v.control_urls) uw.String(u);
  uw.EndArray();

  std::string s = "#!/bin/sh\n";
  s += kDownload;
  s += "\nset -eu\n";
  // Piped into sh, a script cut off in transit would run up to where it
  // stops; as one function called on the last line, nothing runs unless
  // all of it arrived.
  s += "main() {\n";
  s += "CP_URL=" + ShellQuote(PublicBase(v.public_url)) + "\n";
  s += "NODE_ID=" + ShellQuote(v.node_id) + "\n";
  s += "ENROLL_TOKEN=" + ShellQuote(TrimSpace(v.token)) + "\n";
  s += "CONTROL_URL=" + ShellQuote(v.control_urls.empty() ? "" : v.control_urls.back()) + "\n";
  s += "CONTROL_URLS=" + ShellQuote(urls) + "\n";
  // The command is piped into sh, which cannot read its script again: a
  // user with sudo runs a fresh copy of it as root instead.
  s += "if [ \"$(id -u)\" != \"0\" ]; then\n"
       "  if command -v sudo >/dev/null 2>&1; then\n"
       "    SELF=\"$(mktemp)\"\n"
       "    trap 'rm -f \"$SELF\"' EXIT HUP INT TERM\n"
       "    download \"$CP_URL/bootstrap/install/$ENROLL_TOKEN\" \"$SELF\"\n"
       "    code=0\n"
       "    sudo sh \"$SELF\" || code=$?\n"
       "    exit \"$code\"\n"
       "  fi\n"
       "  echo 'quarnel-agent install: root needed \u2014 re-run the install command with sudo.' >&2\n"
       "  echo '(Nothing was changed and the enroll token is NOT spent; the same command works again.)' >&2\n"
       "  exit 1\n"
       "fi\n";
  s += "ARCH=\"$(uname -s | tr '[:upper:]' '[:lower:]')-$(uname -m)\"\n";
  // The checksums are the engine's own view of the files it serves: a
  // binary changed in transit or on the engine after this script was made
  // is refused before anything is written.
  s += "case \"$ARCH\" in\n";
  for (const AgentChecksum& a : v.agents) {
    s += "  " + ShellQuote(a.arch) + ") AGENT_SHA256=" + ShellQuote(a.sha256) + " ;;\n";
  }
  s += "  *)\n"
       "    echo \"quarnel-agent install: this control plane has no agent for $ARCH; nothing was changed.\" >&2\n"
       "    exit 1\n"
       "    ;;\n"
       "esac\n";
  s += "AGENT_TMP=\"$(mktemp)\"\n"
       "trap 'rm -f \"$AGENT_TMP\"' EXIT HUP INT TERM\n"
       "download \"$CP_URL/bootstrap/agent/$ARCH\" \"$AGENT_TMP\"\n"
       "if [ \"$(sha256sum \"$AGENT_TMP\" | cut -d ' ' -f 1)\" != \"$AGENT_SHA256\" ]; then\n"
       "  echo 'quarnel-agent install: the downloaded agent does not match its checksum; nothing was changed.' >&2\n"
       "  exit 1\n"
       "fi\n";
  s += "CONF_DIR=/etc/quarnel-agent\n"
       "install -d -m 0755 \"$CONF_DIR\"\n"
       "cat > \"$CONF_DIR/ca.pem\" <<'QUARNEL_CA'\n";
  s += v.ca_pem;
  if (!v.ca_pem.ends_with('\n')) s += "\n";
  s += "QUARNEL_CA\n";
  // The token is in this file: it is never readable by others, not even
  // before the chmod.
  s += "(umask 077 && cat > \"$CONF_DIR/config.json\") <<'QUARNEL_CONF'\n";
  s += AgentConfigJSON(v);
  s += "\nQUARNEL_CONF\n";
  s += "chmod 0600 \"$CONF_DIR/config.json\"\n"
       "install -m 0755 \"$AGENT_TMP\" /usr/local/bin/quarnel-agent\n"
       "rm -f \"$AGENT_TMP\"\n"
       "/usr/local/bin/quarnel-agent enroll --config \"$CONF_DIR/config.json\"\n";
  // Without systemd (a container, a chroot) the service cannot be installed;
  // the enrolled agent runs just as well in the foreground.
  s += "if [ ! -d /run/systemd/system ] || ! command -v systemctl >/dev/null 2>&1; then\n"
       "  echo 'Quarnel node enrolled.'\n"
       "  echo 'quarnel-agent install: this machine does not run systemd, so the agent was not installed as a "
       "service.' >&2\n"
       "  echo 'Start it in the foreground and keep it running (in a container, as its command):' >&2\n"
       "  echo '  /usr/local/bin/quarnel-agent run --config /etc/quarnel-agent/config.json' >&2\n"
       "  exit 2\n"
       "fi\n"
       "/usr/local/bin/quarnel-agent install --config \"$CONF_DIR/config.json\"\n"
       "echo 'Quarnel node enrolled.'\n"
       "}\n"
       "main\n";
  return s;
}

void Server::install(http::ResponseWriter& w, http::Request& r) {
  if (refuseFailingAddress(w, r, true)) return;
  const std::string_view token = r.PathValue("token");
  Result<fleet::Node> node = pendingByToken(r.Ctx(), token);
  if (!node.ok()) {
    if (Is(node.error(), fleet::ErrNoSuchNode) || Is(node.error(), enroll::ErrEnrollmentRecoveryDenied))
      countFailure(r);
    return http::ErrorText(w, 404, kInvalidToken);
  }
  InstallValues v{settings_.PublicURL,  node->ID,           std::string(TrimSpace(token)), settings_.ControlURLs,
                  settings_.CA.CertPEM, agents_.Checksums()};
  w.Header().Set("Content-Type", "text/x-shellscript; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(InstallScript(v));
}

}  // namespace quarnel::enroll
