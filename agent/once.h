// The once ledger: which once-steps were delivered with which content, kept
// in "applied-once.json" beside the configuration file so a step is not
// delivered again after a restart. Used by the reconcile loop's task only;
// not thread-safe.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "agent/logbuf.h"

namespace quarnel::agent {

inline constexpr std::string_view kOnceLedgerFile = "applied-once.json";

class OnceLedger {
 public:
  // A missing, unreadable or undecodable file gives an empty ledger. Save
  // failures go to log as "once-ledger: %v".
  static OnceLedger Load(std::string path, AgentLog log);

  bool delivered(const std::string& key, const std::string& stamp) const;
  void mark(const std::string& key, const std::string& stamp);
  // Saves only when the key was there.
  void forget(const std::string& key);
  // Drops every key not in seen; saves only when one was dropped.
  void prune(const std::set<std::string>& seen);
  // Through path + ".tmp" (mode 0600) and a rename; the table in memory
  // stays as it is whatever happens.
  void save();

  const std::map<std::string, std::string>& entries() const { return stamps_; }

 private:
  OnceLedger(std::string path, AgentLog log) : path_(std::move(path)), log_(std::move(log)) {}
  std::string path_;
  AgentLog log_;
  std::map<std::string, std::string> stamps_;  // ledger key -> content stamp
};

// Owner "|" rkey.
std::string OnceKey(std::string_view owner, std::string_view rkey);

// 24 lower-case hex characters: the first 12 bytes of SHA-256 over the spec's
// non-empty text content_b64 when it has one, else over the whole raw spec.
std::string contentStamp(std::string_view spec);

}  // namespace quarnel::agent
