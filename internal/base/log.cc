/*
 * Turns log records into single text lines and delivers them to a sink or to standard error.
 * Logger::Log asks the handler whether the level is enabled, stamps a Record and passes it to
 * Handle, which formats the line and then emits it under the handler's mutex. Message, keys and
 * values go through AppendToken, which quotes them only where the plain form would be ambiguous.
 * The process-wide logger sits in a separate slot guarded by default_mu.
 */
#include "base/log.h"

#include <unistd.h>

#include <ctime>

#include "base/utf8.h"

namespace quarnel::log {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as a cast from 2.
  return "INFO";
}

// Only whole words match, and `out` is left untouched when the result is false.
bool ParseLevel(std::string_view text, Level& out) {
  std::string t = utf8::AsciiLower(text);
  if (t == "debug")
    out = Level::kDebug;
  else if (t == "info")
    out = Level::kInfo;
  else if (t == "warn")
    out = Level::kWarn;
  else if (t == "error")
    out = Level::kError;
  else
    return false;
  return true;
}

namespace {

std::string FormatTime(int64_t ms_since_epoch) {
  time_t secs = static_cast<time_t>(ms_since_epoch / 1000);
  int ms = static_cast<int>(ms_since_epoch % 1000);
  // Division truncates toward zero, so times before the epoch need a borrow: -1 ms gives secs 0
  // and ms -1, corrected to secs -1 and ms 999.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  snprintf(buf, sizeof buf, ".%03d", ms);
  out += buf;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    // The sign is taken off first so that hours and minutes both print as positive: -12600 s
    // becomes "-", 12600 / 3600 = 3 and 210 % 60 = 30, giving "-03:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

// True when the bare text could be misread in a key=value line: it is empty, holds a space, quote,
// equals sign or control character, or is malformed UTF-8.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
      ++i;
      continue;
    }
    size_t n = utf8::ValidSequenceLength(s.substr(i));
    // Zero means no valid sequence starts here; returning now also keeps the loop from standing
    // still.
    if (n == 0) return true;
    uint32_t cp = utf8::Decode(s.substr(i), n);
    if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return true;  // C1 controls, separators
    i += n;
  }
  return false;
}

void AppendToken(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

}  // namespace

// Gives the unquoted text. `i` serves four kinds, so `kind` decides whether it is read as a
// number, a flag, nanoseconds or milliseconds.
std::string Value::String() const {
  switch (kind) {
    case Kind::kText:
    case Kind::kError:
      return text;
    case Kind::kInt:
      return std::to_string(i);
    case Kind::kUint:
      return std::to_string(u);
    case Kind::kDouble:
      return FormatDouble(d);
    case Kind::kBool:
      return i ? "true" : "false";
    case Kind::kDuration:
      return FormatDuration(std::chrono::nanoseconds(i));
    case Kind::kTime:
      return FormatTime(i);
  }
  return text;
}

TextHandler::TextHandler(Level min, Sink sink) : min_(min), sink_(std::move(sink)) {}

// Attributes keep the order they were passed in, and repeated keys are all printed. Level names
// are fixed words, so they skip AppendToken.
std::string TextHandler::FormatLine(const Record& r) {
  std::string line = "time=";
  line += FormatTime(std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()).count());
  line += " level=";
  line += LevelName(r.level);
  line += " msg=";
  AppendToken(line, r.message);
  for (const Attr& a : r.attrs) {
    line.push_back(' ');
    AppendToken(line, a.key);
    line.push_back('=');
    AppendToken(line, a.value.String());
  }
  line.push_back('\n');
  return line;
}

::quarnel::Error TextHandler::Handle(const Record& record) {
  std::string line = FormatLine(record);
  std::lock_guard lock(mu_);
  // The sink runs with mu_ held, so it must not log through this same handler: std::mutex is not
  // recursive.
  if (sink_) {
    sink_(line);
    return ::quarnel::Error();
  }
  size_t off = 0;
  // write may accept only part of the line, so the loop resumes at `off`. The lock is held
  // throughout, so lines from this handler cannot interleave.
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) return ::quarnel::Error::New("log: write to standard error failed");
    off += static_cast<size_t>(n);
  }
  return ::quarnel::Error();
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Tested first so that a disabled level costs no clock read and no copying into a Record.
  // Handle's result is dropped below, so callers never learn of a failed write.
  if (!handler_->Enabled(l)) return;
  Record r{std::chrono::system_clock::now(), l, std::string(msg), std::vector<Attr>(attrs)};
  (void)handler_->Handle(r);
}

namespace {
std::mutex default_mu;
// Hands out a reference, so callers must hold default_mu while using it. The slot is created on
// first use and never deleted, so it stays usable during program exit.
std::shared_ptr<const Logger>& DefaultSlot() {
  static auto* slot =
      new std::shared_ptr<const Logger>(std::make_shared<const Logger>(std::make_shared<TextHandler>(Level::kInfo)));
  return *slot;
}
}  // namespace

// Returns a copy of the pointer, so a caller's logger stays alive even if SetDefault replaces it
// meanwhile.
std::shared_ptr<const Logger> Default() {
  std::lock_guard lock(default_mu);
  return DefaultSlot();
}

// `logger` must not be null, since the free functions such as Info dereference Default() without a
// check.
void SetDefault(std::shared_ptr<const Logger> logger) {
  std::lock_guard lock(default_mu);
  DefaultSlot() = std::move(logger);
}

}  // namespace quarnel::log
