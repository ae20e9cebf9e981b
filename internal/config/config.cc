/*
 * Reads, checks and writes the engine's JSON configuration. Load decodes over a default Config and
 * then normalises it; Validate is a separate step for the caller, and Save encodes the value
 * exactly as given.
 */
#include "config/config.h"

#include "base/files.h"

namespace quarnel::config {

namespace {

void Normalise(Config& c) {
  if (!c.PublicURL.empty() && c.PublicURL.back() == '/') c.PublicURL.pop_back();
  if (c.Engine.DB.empty()) c.Engine.DB = "quarnel";
  if (c.ControlListen.empty()) c.ControlListen = "0.0.0.0:8091";
  if (c.ControlMaxConnections <= 0) c.ControlMaxConnections = kDefaultControlMaxConnections;
}

}  // namespace

Result<Config> Load(const std::string& path) {
  Config c;
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) {
    // Returns before Normalise, so Engine.DB stays empty, unlike after a decoded file.
    if (Is(text.error(), ErrNoSuchFile)) return c;
    return text.error();
  }
  if (Error err = json::Decode(*text, c)) return Errorf("config %s: %w", path, err);
  Normalise(c);
  return c;
}

Error Validate(const Config& c) {
  if (c.Engine.Addr.empty()) return ErrEngineAddrRequired;
  if (c.Listen.empty()) return ErrListenRequired;
  // Load does not correct the pool size, so zero reaches this check.
  if (c.Engine.Pool < 1) return ErrPoolSize;
  return Error();
}

Error Save(const std::string& path, const Config& c) {
  json::WriteOptions opts;
  opts.indent = "  ";
  std::string data = json::Encode(c, opts);
  data.push_back('\n');

  return WriteFileAtomic(path, data);
}

}  // namespace quarnel::config
