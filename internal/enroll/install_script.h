// The shell texts that bring a node under management: the one-line
// commands an operator or a server's first boot runs, and the install
// script they fetch. Every value filled in is a single-quoted shell word and
// the configuration is rendered as JSON here, so nothing in a URL, a domain
// or a certificate is ever expanded or run by the node's shell. Pure
// functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "enroll/agent_files.h"

namespace quarnel::enroll {

// text as one shell word: in single quotes, each single quote as '"'"'.
std::string ShellQuote(std::string_view text);

// The public URL with one trailing "/" removed.
std::string PublicBase(std::string_view public_url);

// "set -eu", the retrying download function, a temporary file removed on
// exit or signal, the download of url into it, and "sh" on it.
std::string FetchAndRun(std::string_view url);

// The address of the node's install script.
std::string InstallScriptURL(std::string_view public_url, std::string_view token);
// "curl -fsSL " + the quoted script address + " | sh": one line that runs
// in a root shell as in a user's with sudo.
std::string InstallCommand(std::string_view public_url, std::string_view token);
// "sh -c " + the quoted fetch-and-run of the handle's bootstrap script.
std::string BootstrapCommand(std::string_view public_url, std::string_view handle);

struct InstallValues {
  std::string public_url;
  std::string node_id;
  std::string token;
  std::vector<std::string> control_urls;  // the last is CONTROL_URL
  std::string ca_pem;
  std::vector<AgentChecksum> agents;  // the architectures the script installs
};

// The install script: variables, root check (a user with sudo goes on
// through sudo), the agent's download checked against its checksum before
// anything is written, trust anchor and configuration, then the agent's own
// "enroll" and, where systemd runs, "install"; without systemd it ends with
// status 2 and the command that runs the agent in the foreground.
std::string InstallScript(const InstallValues& v);

// config.json as the script writes it (two-space indentation, keys in the
// agent's order).
std::string AgentConfigJSON(const InstallValues& v);

}  // namespace quarnel::enroll
