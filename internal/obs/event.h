// Error-reporting events as the client builds them: the scope that decorates
// them, request data with its secrets scrubbed, raw stacks that are
// symbolised only when the event is encoded, and the envelope framing of the
// reporting protocol. Plain values; every function is thread-safe.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarnel::obs {

enum class Level { kDebug, kInfo, kWarning, kError, kFatal };
std::string_view LevelName(Level l);  // "debug", "info", "warning", "error", "fatal"

// Return addresses, innermost first, as captured on the reporting thread.
struct Stack {
  std::vector<uintptr_t> addrs;
  bool empty() const { return addrs.empty(); }
};

// The stack of the calling thread, leaving out the innermost skip frames
// (and this function's own).
Stack CaptureStack(int skip = 0);

struct ExceptionInfo {
  std::string type;   // the exception's type, demangled
  std::string value;  // what() when there is one
  std::string mechanism = "generic";
  bool handled = true;
  Stack stack;
};

// The type and text of a caught exception (or of whatever else was thrown).
ExceptionInfo DescribeException(std::exception_ptr e);

struct RequestInfo {
  std::string method;
  std::string url;    // scheme://host/path, without query
  std::string query;  // raw query string, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remote_addr;
};

// True for names of things that must never leave the process: passwords,
// secrets, tokens, cookies, sessions, authorisation, setup and API keys.
bool LooksSecret(std::string_view key);
inline constexpr std::string_view kFiltered = "[Filtered]";

// Drops cookies, authorisation, the setup key and secret-looking headers,
// filters the values of the query parameter "key" and of secret-looking
// parameters, and strips credentials and the query from the URL.
RequestInfo ScrubRequest(RequestInfo r);
// Replaces the values of secret-looking keys of a JSON object (one level).
void ScrubObject(nlohmann::ordered_json& obj);

// What decorates an event: set on a hub's scope (tags that every event
// carries) or on a temporary copy for one capture.
struct Scope {
  std::optional<Level> level;  // overrides the event's own level
  std::map<std::string, std::string> tags;
  std::map<std::string, nlohmann::ordered_json> contexts;  // name -> object
  std::optional<RequestInfo> request;

  void SetLevel(Level l) { level = l; }
  void SetTag(std::string key, std::string value) { tags[std::move(key)] = std::move(value); }
  void SetContext(std::string name, nlohmann::ordered_json value) { contexts[std::move(name)] = std::move(value); }
  void SetRequest(RequestInfo r) { request = std::move(r); }
};

struct Event {
  std::string event_id;  // 32 lower-case hex characters
  int64_t timestamp_ms = 0;
  Level level = Level::kError;
  std::string logger;
  std::string message;
  std::vector<ExceptionInfo> exceptions;
  Stack thread_stack;  // the capturing thread's stack, for message events
  std::map<std::string, std::string> tags;
  std::map<std::string, nlohmann::ordered_json> contexts;
  std::optional<RequestInfo> request;
  std::string environment;
  std::string release;
  std::string server_name;
};

struct SDKInfo {
  std::string name = "quarnel";
  std::string version;
};

// The event payload (one JSON object).
std::string EncodeEvent(const Event& ev, const SDKInfo& sdk);
// The envelope body: header line, item header line, payload, each ending
// in a line feed.
std::string EncodeEnvelope(const Event& ev, const SDKInfo& sdk, int64_t sent_at_ms);

// RFC 3339 in UTC with milliseconds.
std::string FormatTimestamp(int64_t ms);

}  // namespace quarnel::obs
