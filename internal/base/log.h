// Structured logging: one record per line (time, level, msg, key=value
// attributes) through a replaceable process-wide logger. Handlers write each
// line whole under their own lock, so any thread may log. Secrets are never
// passed as attributes.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

std::string_view LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"
// "debug", "info", "warn", "error", any case; false for anything else.
bool ParseLevel(std::string_view text, Level& out);

// An attribute value in its plain form.
struct Value {
  enum class Kind { kText, kInt, kUint, kDouble, kBool, kDuration, kTime, kError };
  Kind kind = Kind::kText;
  std::string text;  // text, or an error's message
  int64_t i = 0;     // int, bool, duration (ns), time (ms since epoch)
  uint64_t u = 0;
  double d = 0;

  Value() = default;
  Value(std::string_view s) : text(s) {}
  Value(const std::string& s) : text(s) {}
  Value(const char* s) : text(s ? s : "") {}
  Value(bool b) : kind(Kind::kBool), i(b) {}
  template <std::signed_integral I>
  Value(I v) : kind(Kind::kInt), i(v) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) Value(U v) : kind(Kind::kUint), u(v) {}
  Value(double v) : kind(Kind::kDouble), d(v) {}
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> v)
      : kind(Kind::kDuration), i(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count()) {}
  Value(std::chrono::system_clock::time_point t)
      : kind(Kind::kTime), i(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) {}
  Value(const ::quarnel::Error& e) : kind(Kind::kError), text(e ? e.message() : "<nil>") {}

  // As the text line prints it (before quoting).
  std::string String() const;
};

struct Attr {
  std::string key;
  Value value;
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual ::quarnel::Error Handle(const Record& record) = 0;
};

// The text line format. Writes to standard error unless given a sink.
class TextHandler final : public Handler {
 public:
  using Sink = std::function<void(std::string_view line)>;
  explicit TextHandler(Level min = Level::kInfo, Sink sink = nullptr);
  bool Enabled(Level level) const override { return level >= min_; }
  ::quarnel::Error Handle(const Record& record) override;

  // The line (with its newline) for a record.
  static std::string FormatLine(const Record& record);

 private:
  Level min_;
  Sink sink_;
  std::mutex mu_;  // one whole line at a time
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> h) : handler_(std::move(h)) {}
  bool Enabled(Level l) const { return handler_->Enabled(l); }
  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kError, msg, attrs); }
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

// The process-wide logger: a text logger at info until replaced. Replacement
// happens during start-up; objects may keep the logger they were given.
std::shared_ptr<const Logger> Default();
void SetDefault(std::shared_ptr<const Logger> logger);

inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Default()->Debug(msg, attrs); }
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Default()->Info(msg, attrs); }
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Default()->Warn(msg, attrs); }
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Default()->Error(msg, attrs); }

}  // namespace quarnel::log
