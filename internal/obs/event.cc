#include "obs/event.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <typeinfo>

#include "base/utf8.h"
#include "http/headers.h"

namespace quarnel::obs {

namespace {

constexpr int kMaxFrames = 64;

std::string Demangle(const char* name) {
  if (name == nullptr) return "";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string Hex(uintptr_t v) {
  char buf[2 + 2 * sizeof v + 1];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Header and field names compared as one spelling: lower case, '-' as '_'.
std::string Canonical(std::string_view key) {
  std::string k = utf8::AsciiLower(key);
  std::replace(k.begin(), k.end(), '-', '_');
  return k;
}

nlohmann::ordered_json FramesJSON(const Stack& s) {
  nlohmann::ordered_json frames = nlohmann::ordered_json::array();
  // The protocol lists the outermost call first.
  for (auto it = s.addrs.rbegin(); it != s.addrs.rend(); ++it) {
    nlohmann::ordered_json f;
    Dl_info info{};
    // A return address points after the call; look up the call itself.
    if (::dladdr(reinterpret_cast<void*>(*it - 1), &info) != 0) {
      if (info.dli_sname != nullptr) f["function"] = Demangle(info.dli_sname);
      if (info.dli_fname != nullptr) f["package"] = info.dli_fname;
      if (info.dli_saddr != nullptr) f["symbol_addr"] = Hex(reinterpret_cast<uintptr_t>(info.dli_saddr));
      if (info.dli_fbase != nullptr) f["image_addr"] = Hex(reinterpret_cast<uintptr_t>(info.dli_fbase));
    }
    f["instruction_addr"] = Hex(*it);
    frames.push_back(std::move(f));
  }
  nlohmann::ordered_json st;
  st["frames"] = std::move(frames);
  return st;
}

nlohmann::ordered_json RequestJSON(const RequestInfo& r) {
  nlohmann::ordered_json j;
  if (!r.method.empty()) j["method"] = r.method;
  if (!r.url.empty()) j["url"] = r.url;
  if (!r.query.empty()) j["query_string"] = r.query;
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& [k, v] : r.headers) headers[k] = v;
  if (!headers.empty()) j["headers"] = std::move(headers);
  if (!r.remote_addr.empty()) j["env"] = {{"REMOTE_ADDR", r.remote_addr}};
  return j;
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  return "error";
}

Stack CaptureStack(int skip) {
  void* frames[kMaxFrames + 8];
  int n = ::backtrace(frames, kMaxFrames + 8);
  Stack s;
  for (int i = 1 + skip; i < n && static_cast<int>(s.addrs.size()) < kMaxFrames; ++i) {
    s.addrs.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  }
  return s;
}

ExceptionInfo DescribeException(std::exception_ptr e) {
  ExceptionInfo info;
  if (!e) {
    info.type = "unknown";
    return info;
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    info.type = Demangle(typeid(ex).name());
    info.value = ex.what();
  } catch (const char* text) {
    info.type = "const char*";
    info.value = text != nullptr ? text : "";
  } catch (const std::string& text) {
    info.type = "std::string";
    info.value = text;
  } catch (...) {
    std::type_info* t = abi::__cxa_current_exception_type();
    info.type = t != nullptr ? Demangle(t->name()) : "unknown";
  }
  return info;
}

bool LooksSecret(std::string_view key) {
  // Whole words only: "pass" in "db_pass" or "engine.pass", not in "compass".
  static constexpr std::string_view kWords[] = {"pass", "pwd", "auth", "dsn"};
  static constexpr std::string_view kParts[] = {"password", "passwd",  "passphrase",    "secret",     "token",
                                                "cookie",   "session", "authorization", "credential", "private_key",
                                                "api_key",  "apikey",  "setup_key"};
  std::string k = Canonical(key);
  for (std::string_view p : kParts) {
    if (k.find(p) != std::string::npos) return true;
  }
  size_t start = 0;
  while (start <= k.size()) {
    size_t end = k.find_first_of("_.", start);
    if (end == std::string::npos) end = k.size();
    std::string_view word = std::string_view(k).substr(start, end - start);
    for (std::string_view w : kWords) {
      if (word == w) return true;
    }
    start = end + 1;
  }
  return false;
}

RequestInfo ScrubRequest(RequestInfo r) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& [name, value] : r.headers) {
    std::string n = Canonical(name);
    if (n == "proxy_authorization" || n == "x_setup_key" || LooksSecret(n)) continue;
    kept.emplace_back(std::move(name), std::move(value));
  }
  r.headers = std::move(kept);

  std::string query;
  std::string_view rest = r.query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    std::string_view name = pair.substr(0, pair.find('='));
    // Compare the name as the server reads it: "k%65y" is "key". An escape
    // that does not decode is judged by its raw text.
    std::string decoded;
    if (!http::QueryUnescape(name, decoded)) decoded = std::string(name);
    if (!query.empty()) query.push_back('&');
    if (Canonical(decoded) == "key" || LooksSecret(decoded)) {
      query.append(name);
      query.append("=");
      query.append(kFiltered);
    } else {
      query.append(pair);
    }
  }
  r.query = std::move(query);

  // Whatever rides in the URL itself: a query, a fragment, user:password@.
  size_t cut = r.url.find_first_of("?#");
  if (cut != std::string::npos) r.url.resize(cut);
  size_t scheme = r.url.find("://");
  if (scheme != std::string::npos) {
    size_t host = scheme + 3;
    size_t end = r.url.find('/', host);
    size_t at = r.url.rfind('@', end == std::string::npos ? r.url.size() : end);
    if (at != std::string::npos && at >= host) r.url.erase(host, at + 1 - host);
  }
  return r;
}

void ScrubObject(nlohmann::ordered_json& obj) {
  if (!obj.is_object()) return;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (LooksSecret(it.key())) *it = std::string(kFiltered);
  }
}

std::string FormatTimestamp(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", frac);
  return buf;
}

std::string EncodeEvent(const Event& ev, const SDKInfo& sdk) {
  nlohmann::ordered_json j;
  j["event_id"] = ev.event_id;
  j["timestamp"] = FormatTimestamp(ev.timestamp_ms);
  j["level"] = std::string(LevelName(ev.level));
  j["platform"] = "native";
  if (!ev.logger.empty()) j["logger"] = ev.logger;
  if (!ev.message.empty()) j["message"] = {{"formatted", ev.message}};
  if (!ev.environment.empty()) j["environment"] = ev.environment;
  if (!ev.release.empty()) j["release"] = ev.release;
  if (!ev.server_name.empty()) j["server_name"] = ev.server_name;
  if (!ev.tags.empty()) j["tags"] = ev.tags;
  if (!ev.contexts.empty()) {
    nlohmann::ordered_json contexts = nlohmann::ordered_json::object();
    for (const auto& [name, value] : ev.contexts) contexts[name] = value;
    j["contexts"] = std::move(contexts);
  }
  if (!ev.exceptions.empty()) {
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (const ExceptionInfo& x : ev.exceptions) {
      nlohmann::ordered_json e;
      e["type"] = x.type;
      if (!x.value.empty()) e["value"] = x.value;
      e["mechanism"] = {{"type", x.mechanism}, {"handled", x.handled}};
      if (!x.stack.empty()) e["stacktrace"] = FramesJSON(x.stack);
      values.push_back(std::move(e));
    }
    j["exception"] = {{"values", std::move(values)}};
  }
  if (!ev.thread_stack.empty()) {
    nlohmann::ordered_json t;
    t["current"] = true;
    t["crashed"] = false;
    t["stacktrace"] = FramesJSON(ev.thread_stack);
    j["threads"] = {{"values", nlohmann::ordered_json::array({std::move(t)})}};
  }
  if (ev.request) j["request"] = RequestJSON(*ev.request);
  j["sdk"] = {{"name", sdk.name}, {"version", sdk.version}};
  // Invalid UTF-8 from a message or attribute must not lose the event.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The header leaves out the DSN, which may hold the secret key.
std::string EncodeEnvelope(const Event& ev, const SDKInfo& sdk, int64_t sent_at_ms) {
  std::string payload = EncodeEvent(ev, sdk);
  nlohmann::ordered_json header;
  header["event_id"] = ev.event_id;
  header["sent_at"] = FormatTimestamp(sent_at_ms);
  header["sdk"] = {{"name", sdk.name}, {"version", sdk.version}};
  nlohmann::ordered_json item;
  item["type"] = "event";
  item["length"] = payload.size();
  item["content_type"] = "application/json";
  std::string out = header.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  out.push_back('\n');
  out += item.dump();
  out.push_back('\n');
  out += payload;
  out.push_back('\n');
  return out;
}

}  // namespace quarnel::obs
