/*
 * Loads, checks and saves the agent's configuration record. Loading decodes the JSON, notes the
 * path, cleans the URLs, fills blank file paths from that path's folder and validates last, so the
 * checks see cleaned values. Saving encodes the record as it stands, without validating it again,
 * and hands the bytes to the atomic writer.
 */
#include "agent/config.h"

#include "base/encoding.h"
#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"

namespace quarnel::agent {

namespace {

std::string normaliseURL(std::string_view url) {
  std::string out(TrimSpace(url));
  // back() on an empty string is undefined, so the emptiness test has to come first.
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string joinDir(const std::string& dir, std::string_view name) {
  // "/" already ends in its slash; joined the usual way the result would be "//ca.pem".
  if (dir == "/") return "/" + std::string(name);
  return dir + "/" + std::string(name);
}

void defaultPath(std::string& field, const std::string& dir, std::string_view name) {
  if (TrimSpace(field).empty()) field = joinDir(dir, name);
}

}  // namespace

std::string Config::Dir() const { return DirName(path); }

Error Config::validate() const {
  // LoadConfig has trimmed CPURL by now, so a blank one is empty here. NodeID is trimmed for this
  // test alone.
  if (CPURL.empty()) return ErrCPURLRequired;
  if (TrimSpace(NodeID).empty()) return ErrNodeIDRequired;
  return Error();
}

Result<Config> LoadConfig(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  Config c;
  if (Error err = json::Decode(*text, c)) return err;
  // Set before Dir() is called below, which derives the folder from it.
  c.path = path;
  c.CPURL = normaliseURL(c.CPURL);
  c.ControlURL = normaliseURL(c.ControlURL);
  for (std::string& u : c.ControlURLs) u = normaliseURL(u);
  std::string dir = c.Dir();
  defaultPath(c.CAFile, dir, "ca.pem");
  defaultPath(c.CertFile, dir, "cert.pem");
  defaultPath(c.KeyFile, dir, "key.pem");
  if (Error err = c.validate()) return err;
  return c;
}

Error Config::Save() const {
  if (path.empty()) return ErrNoSavePath;
  json::WriteOptions opts;
  opts.indent = "  ";
  opts.escape_html = false;
  std::string data = json::Encode(*this, opts);
  data.push_back('\n');
  return writeConfigAtomically(path, data);
}

Error writeConfigAtomically(const std::string& path, std::string_view bytes) {
  FileWriteOptions opts;
  opts.mode = 0600;
  opts.temp_prefix = ".config-";
  return WriteFileAtomic(path, bytes, opts);
}

const std::string& ProcessIdentity() {
  static const std::string id = [] {
    uint8_t raw[17];  // 136 bits; base32 of 17 bytes is 28 characters, cut to 26 (130 bits)
    RandomBytes(std::span(raw, sizeof raw));
    return Base32Encode(std::span<const uint8_t>(raw, sizeof raw)).substr(0, 26);
  }();
  return id;
}

}  // namespace quarnel::agent
