/*
 * Remembers, in a JSON file, which stamp was last delivered for each key. Callers build the key
 * with OnceKey and the stamp with contentStamp, ask delivered, and call mark to record a delivery.
 * The map in memory is what lookups use; changes are written through save, whose failures are only
 * logged.
 */
#include "agent/once.h"

#include <stdio.h>
#include <unistd.h>

#include <cstring>

#include "base/files.h"
#include "base/json.h"
#include "base/openssl.h"

namespace quarnel::agent {

OnceLedger OnceLedger::Load(std::string path, AgentLog log) {
  OnceLedger ledger(std::move(path), std::move(log));
  Result<std::string> data = ReadFile(ledger.path_);
  if (data.ok()) {
    // Decoding into a local map means a missing or unreadable file gives an empty ledger, never a
    // half-filled one.
    std::map<std::string, std::string> stamps;
    if (!json::Decode(*data, stamps)) ledger.stamps_ = std::move(stamps);
  }
  return ledger;
}

// A known key with a different stamp counts as undelivered, so changed content goes out again.
bool OnceLedger::delivered(const std::string& key, const std::string& stamp) const {
  auto it = stamps_.find(key);
  return it != stamps_.end() && it->second == stamp;
}

void OnceLedger::mark(const std::string& key, const std::string& stamp) {
  stamps_[key] = stamp;
  save();
}

void OnceLedger::forget(const std::string& key) {
  if (stamps_.erase(key) > 0) save();
}

// Drops keys absent from seen; an empty set clears the ledger. The file is rewritten only if
// something was dropped.
void OnceLedger::prune(const std::set<std::string>& seen) {
  bool dropped = false;
  for (auto it = stamps_.begin(); it != stamps_.end();) {
    if (seen.count(it->first) == 0) {
      it = stamps_.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  if (dropped) save();
}

void OnceLedger::save() {
  json::WriteOptions opts;
  opts.indent = "  ";
  std::string tmp = path_ + ".tmp";
  FileWriteOptions wopts;
  wopts.mode = 0600;
  // The full text goes to a side file first, so a failed write leaves the previous ledger in
  // place.
  if (Error err = WriteFileAtomic(tmp, json::Encode(stamps_, opts), wopts)) {
    Logf(log_, "once-ledger: %v", err);
    return;
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    Logf(log_, "once-ledger: %v", Errorf("rename %s %s: %s", tmp, path_, std::strerror(errno)));
    (void)::unlink(tmp.c_str());
  }
}

std::string OnceKey(std::string_view owner, std::string_view rkey) {
  std::string key(owner);
  key += '|';
  key += rkey;
  return key;
}

std::string contentStamp(std::string_view spec) {
  Result<json::Value> doc = json::Parse(spec);
  if (doc.ok() && doc->kind() == json::Kind::kObject) {
    const json::Value* c = doc->Find("content_b64");
    // Hashes the base64 text as it stands, so changes to other fields keep the stamp; a missing or
    // empty one falls back to the whole spec.
    if (c != nullptr && c->kind() == json::Kind::kString && !c->text().empty()) {
      return ossl::Sha256Hex(c->text()).substr(0, 24);
    }
  }
  return ossl::Sha256Hex(spec).substr(0, 24);
}

}  // namespace quarnel::agent
