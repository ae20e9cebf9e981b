// The agent's configuration file record, the values the program fixes when
// it starts, and the atomic write that every durable agent file goes
// through. A Config is loaded once and then changed only by the run task;
// the other tasks read its node id and paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::agent {

inline constexpr std::string_view kVersion = "0.3.98";
inline constexpr std::string_view kDefaultConfigPath = "/etc/quarnel-agent/config.json";

inline const Error ErrCPURLRequired = Error::New("agent config: cp_url is required");
inline const Error ErrNodeIDRequired = Error::New("agent config: node_id is required");
inline const Error ErrNoSavePath = Error::New("agent config: no path to save to");

struct Config {
  std::string CPURL;
  std::string ControlURL;
  std::vector<std::string> ControlURLs;
  std::string NodeID;
  std::string EnrollToken;
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;

  std::string path;  // where it was read from; never written into the file

  // The folder of the configuration file, where the agent's state lives.
  std::string Dir() const;
  Error validate() const;
  Error Save() const;
};

template <class F>
void JsonFields(F& f, Config& c) {
  f("cp_url", c.CPURL);
  f("control_url", c.ControlURL);
  f("control_urls", c.ControlURLs, json::kOmitEmpty);
  f("node_id", c.NodeID);
  f("enroll_token", c.EnrollToken, json::kOmitEmpty);
  f("ca_file", c.CAFile);
  f("cert_file", c.CertFile);
  f("key_file", c.KeyFile);
}

// Reads, decodes, normalises (URLs trimmed, one trailing "/" removed; blank
// file paths defaulted beside the file) and validates.
Result<Config> LoadConfig(const std::string& path);

// Temporary file ".config-<random>" beside path, 0600, flushed, renamed
// over path; on failure path is untouched and the step's error returned.
Error writeConfigAtomically(const std::string& path, std::string_view bytes);

// 26 characters of base32 drawn once per process from the cryptographic
// source.
const std::string& ProcessIdentity();

}  // namespace quarnel::agent
