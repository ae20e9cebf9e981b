// The PostgreSQL protocol 3 messages the server reads and writes: framing of
// frontend messages (bounded), the startup packet, and a writer that appends
// backend messages to one output buffer. Pure functions over bytes; no I/O,
// no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dovrin-db-server/engine.h"

namespace quarnel::dovrindb_server::wire {

// Larger messages are refused before they are buffered. An extension module
// of 32 MiB travels as a bytes literal of twice its size, so a statement
// storing one is over 64 MiB.
inline constexpr size_t kMaxMessageBytes = size_t{128} << 20;
// A startup packet carries a handful of parameters; anything bigger is hostile.
inline constexpr size_t kMaxStartupBytes = 10000;

inline constexpr int32_t kProtocolV3 = 196608;  // 3.0
inline constexpr int32_t kSslRequestCode = 80877103;
inline constexpr int32_t kGssEncRequestCode = 80877104;
inline constexpr int32_t kCancelRequestCode = 80877102;

inline const Error ErrBadLength = Error::New("invalid message length");
inline const Error ErrTooLarge = Error::New("message too large");
inline const Error ErrMalformed = Error::New("malformed message");

enum class FrameStatus { kNeedMore, kReady, kInvalid };

// One typed frontend message at the front of a buffer. `body` points into
// that buffer; `size` is the whole message (type byte included).
struct Frame {
  FrameStatus status = FrameStatus::kNeedMore;
  size_t size = 0;
  char type = 0;
  std::string_view body;
  Error err;  // set when kInvalid
};
Frame DecodeMessage(std::string_view in, size_t max_bytes = kMaxMessageBytes);

// The untyped packet of the startup phase: length, code, rest.
struct StartupFrame {
  FrameStatus status = FrameStatus::kNeedMore;
  size_t size = 0;
  int32_t code = 0;
  std::string_view body;  // after the code
  Error err;
};
StartupFrame DecodeStartup(std::string_view in);

// Parameters of a StartupMessage body: name/value C strings ending in an
// empty name. Duplicate names keep the last value.
Result<std::map<std::string, std::string>> ParseStartupParams(std::string_view body);

// Reads C strings and big-endian integers off a message body.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : rest_(body) {}
  Result<std::string_view> CString();
  Result<int32_t> Int32();
  Result<std::string_view> Bytes(size_t n);
  std::string_view Rest() const { return rest_; }
  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The SASL messages of authentication ('p'): the initial response names the
// mechanism and carries the client's first message; -1 length means none.
struct SaslInitial {
  std::string_view mechanism;
  std::string_view data;
};
Result<SaslInitial> ParseSaslInitial(std::string_view body);

// The fields of an ErrorResponse.
struct ErrorFields {
  std::string severity = "ERROR";  // "ERROR", "FATAL"
  std::string sqlstate;
  std::string message;
};

// Appends backend messages to buffer(); each call writes one whole message.
class BackendWriter {
 public:
  std::string& buffer() { return out_; }
  bool empty() const { return out_.empty(); }
  std::string Take();

  void AuthenticationOk();
  void AuthenticationSasl(const std::vector<std::string>& mechanisms);
  void AuthenticationSaslContinue(std::string_view data);
  void AuthenticationSaslFinal(std::string_view data);
  void ParameterStatus(std::string_view name, std::string_view value);
  void BackendKeyData(int32_t pid, int32_t secret);
  void ReadyForQuery(char status = 'I');
  void RowDescription(const std::vector<ColumnDesc>& columns);
  void DataRow(const std::vector<std::optional<std::string>>& cells);
  void CommandComplete(std::string_view tag);
  void EmptyQueryResponse();
  void ErrorResponse(const ErrorFields& e);
  void NotificationResponse(int32_t pid, std::string_view channel, std::string_view payload);

  // A simple query's answer without the closing ReadyForQuery: one block per
  // result, then the error if there is one.
  void Outcome(const QueryOutcome& outcome);

 private:
  size_t Begin(char type);
  void End(size_t start);
  void Int16(int16_t v);
  void Int32(int32_t v);
  void CString(std::string_view s);

  std::string out_;
};

}  // namespace quarnel::dovrindb_server::wire
