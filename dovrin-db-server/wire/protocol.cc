/*
 * Turns bytes from a client into frames and fields, and server answers into bytes. On the way in,
 * a decoder looks at the front of the buffer and reports whether a whole frame is there;
 * BodyReader then takes the frame's body apart from front to back. Frames and the strings read
 * from them are views, so the input buffer must outlive them. On the way out, each message is
 * opened with Begin, filled by the field writers and closed with End, which fills in its length.
 */
#include "dovrin-db-server/wire/protocol.h"

#include <cstring>

namespace quarnel::dovrindb_server::wire {

namespace {

// Bytes go through uint8_t first, because a plain char may be signed and 0xFF would then smear
// ones over the higher bits. 00 00 01 02 reads as 258.
int32_t ReadInt32(const char* p) {
  uint32_t v = (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) | (uint32_t(uint8_t(p[2])) << 8) |
               uint32_t(uint8_t(p[3]));
  return int32_t(v);
}

// -1 tells the client that the type has no fixed width.
int16_t TypeLength(TypeOid t) {
  switch (t) {
    case TypeOid::kBool:
      return 1;
    case TypeOid::kInt8:
      return 8;
    case TypeOid::kFloat8:
      return 8;
    default:
      return -1;
  }
}

}  // namespace

Frame DecodeMessage(std::string_view in, size_t max_bytes) {
  Frame f;
  if (in.size() < 5) return f;
  int32_t len = ReadInt32(in.data() + 1);
  // The length counts its own four bytes but not the type byte, so 4 means an empty body. Negative
  // values stop here too, before the cast to size_t.
  if (len < 4) {
    f.status = FrameStatus::kInvalid;
    f.err = ErrBadLength;
    return f;
  }
  // Tested before the body has arrived, so an oversized message is refused from its five-byte
  // header alone.
  if (size_t(len) + 1 > max_bytes) {
    f.status = FrameStatus::kInvalid;
    f.err = ErrTooLarge;
    return f;
  }
  size_t total = size_t(len) + 1;
  // Set even when the frame is still incomplete, so the caller can tell how many bytes it needs;
  // size 0 means the header itself is short.
  f.size = total;
  if (in.size() < total) return f;
  f.status = FrameStatus::kReady;
  f.type = in[0];
  f.body = in.substr(5, total - 5);
  return f;
}

StartupFrame DecodeStartup(std::string_view in) {
  StartupFrame f;
  if (in.size() < 4) return f;
  int32_t len = ReadInt32(in.data());
  // There is no type byte here; the length covers itself and the code, hence at least 8.
  if (len < 8) {
    f.status = FrameStatus::kInvalid;
    f.err = ErrBadLength;
    return f;
  }
  if (size_t(len) > kMaxStartupBytes) {
    f.status = FrameStatus::kInvalid;
    f.err = ErrTooLarge;
    return f;
  }
  f.size = size_t(len);
  if (in.size() < f.size) return f;
  f.status = FrameStatus::kReady;
  f.code = ReadInt32(in.data() + 4);
  f.body = in.substr(8, f.size - 8);
  return f;
}

// The terminator is consumed but not returned. Without one the call fails and the reader stays
// where it was.
Result<std::string_view> BodyReader::CString() {
  size_t nul = rest_.find('\0');
  if (nul == std::string_view::npos) return ErrMalformed;
  std::string_view s = rest_.substr(0, nul);
  rest_.remove_prefix(nul + 1);
  return s;
}

Result<int32_t> BodyReader::Int32() {
  if (rest_.size() < 4) return ErrMalformed;
  int32_t v = ReadInt32(rest_.data());
  rest_.remove_prefix(4);
  return v;
}

Result<std::string_view> BodyReader::Bytes(size_t n) {
  if (rest_.size() < n) return ErrMalformed;
  std::string_view s = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return s;
}

Result<std::map<std::string, std::string>> ParseStartupParams(std::string_view body) {
  std::map<std::string, std::string> params;
  BodyReader r(body);
  for (;;) {
    auto name = r.CString();
    if (!name.ok()) return name.error();
    if (name->empty()) break;
    auto value = r.CString();
    if (!value.ok()) return value.error();
    params[std::string(*name)] = std::string(*value);
  }
  // The empty name must be the last thing in the body; bytes after it make the packet malformed.
  if (!r.AtEnd()) return ErrMalformed;
  return params;
}

Result<SaslInitial> ParseSaslInitial(std::string_view body) {
  BodyReader r(body);
  auto mech = r.CString();
  if (!mech.ok()) return mech.error();
  auto len = r.Int32();
  if (!len.ok()) return len.error();
  SaslInitial out{*mech, {}};
  // Both -1 and 0 leave data empty, but only -1 skips the read; other negative lengths are refused
  // before the cast below.
  if (*len == -1) {
    if (!r.AtEnd()) return ErrMalformed;
    return out;
  }
  if (*len < 0) return ErrMalformed;
  auto data = r.Bytes(size_t(*len));
  if (!data.ok()) return data.error();
  if (!r.AtEnd()) return ErrMalformed;
  out.data = *data;
  return out;
}

std::string BackendWriter::Take() {
  std::string s;
  s.swap(out_);
  return s;
}

// Returns an offset rather than a pointer, since appending the body may reallocate out_.
size_t BackendWriter::Begin(char type) {
  size_t start = out_.size();
  out_.push_back(type);
  out_.append(4, '\0');
  return start;
}

void BackendWriter::End(size_t start) {
  // Leaves out the type byte: ReadyForQuery takes 6 bytes in all and states length 5.
  uint32_t len = uint32_t(out_.size() - start - 1);
  char* p = out_.data() + start + 1;
  p[0] = char(len >> 24);
  p[1] = char(len >> 16);
  p[2] = char(len >> 8);
  p[3] = char(len);
}

void BackendWriter::Int16(int16_t v) {
  out_.push_back(char(uint16_t(v) >> 8));
  out_.push_back(char(uint16_t(v)));
}

void BackendWriter::Int32(int32_t v) {
  uint32_t u = uint32_t(v);
  char b[4] = {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
  out_.append(b, 4);
}

void BackendWriter::CString(std::string_view s) {
  // A NUL inside would end the field early and desynchronise the client.
  for (char c : s) out_.push_back(c == '\0' ? ' ' : c);
  out_.push_back('\0');
}

void BackendWriter::AuthenticationOk() {
  size_t m = Begin('R');
  Int32(0);
  End(m);
}

void BackendWriter::AuthenticationSasl(const std::vector<std::string>& mechanisms) {
  size_t m = Begin('R');
  Int32(10);
  for (const auto& name : mechanisms) CString(name);
  // An empty name ends the mechanism list.
  out_.push_back('\0');
  End(m);
}

void BackendWriter::AuthenticationSaslContinue(std::string_view data) {
  size_t m = Begin('R');
  Int32(11);
  out_.append(data);
  End(m);
}

void BackendWriter::AuthenticationSaslFinal(std::string_view data) {
  size_t m = Begin('R');
  Int32(12);
  out_.append(data);
  End(m);
}

void BackendWriter::ParameterStatus(std::string_view name, std::string_view value) {
  size_t m = Begin('S');
  CString(name);
  CString(value);
  End(m);
}

void BackendWriter::BackendKeyData(int32_t pid, int32_t secret) {
  size_t m = Begin('K');
  Int32(pid);
  Int32(secret);
  End(m);
}

void BackendWriter::ReadyForQuery(char status) {
  size_t m = Begin('Z');
  out_.push_back(status);
  End(m);
}

void BackendWriter::RowDescription(const std::vector<ColumnDesc>& columns) {
  size_t m = Begin('T');
  Int16(int16_t(columns.size()));
  for (const auto& c : columns) {
    CString(c.name);
    Int32(0);  // table
    Int16(0);  // column number
    Int32(int32_t(c.type));
    Int16(TypeLength(c.type));
    Int32(-1);  // type modifier
    Int16(0);   // text format
  }
  End(m);
}

void BackendWriter::DataRow(const std::vector<std::optional<std::string>>& cells) {
  size_t m = Begin('D');
  Int16(int16_t(cells.size()));
  for (const auto& c : cells) {
    // NULL is length -1 with no bytes after it, which keeps it apart from an empty string of
    // length 0.
    if (!c) {
      Int32(-1);
      continue;
    }
    Int32(int32_t(c->size()));
    out_.append(*c);
  }
  End(m);
}

void BackendWriter::CommandComplete(std::string_view tag) {
  size_t m = Begin('C');
  CString(tag);
  End(m);
}

void BackendWriter::EmptyQueryResponse() {
  size_t m = Begin('I');
  End(m);
}

void BackendWriter::ErrorResponse(const ErrorFields& e) {
  size_t m = Begin('E');
  out_.push_back('S');
  CString(e.severity);
  out_.push_back('V');
  CString(e.severity);
  out_.push_back('C');
  // XX000 is PostgreSQL's internal error code, used when the error brings no code of its own.
  CString(e.sqlstate.empty() ? "XX000" : e.sqlstate);
  out_.push_back('M');
  CString(e.message);
  out_.push_back('\0');
  End(m);
}

void BackendWriter::NotificationResponse(int32_t pid, std::string_view channel, std::string_view payload) {
  size_t m = Begin('A');
  Int32(pid);
  CString(channel);
  CString(payload);
  End(m);
}

void BackendWriter::Outcome(const QueryOutcome& outcome) {
  for (const auto& r : outcome.results) {
    if (r.empty_query) {
      EmptyQueryResponse();
      continue;
    }
    if (r.has_rows) {
      RowDescription(r.columns);
      for (const auto& row : r.rows) DataRow(row);
    }
    CommandComplete(r.tag);
  }
  // Results finished before the error have already been written above, so the client gets them
  // first.
  if (outcome.error) {
    ErrorResponse({"ERROR", outcome.error->sqlstate, outcome.error->message});
  } else if (outcome.results.empty()) {
    // With neither results nor an error the client still gets an answer.
    EmptyQueryResponse();
  }
}

}  // namespace quarnel::dovrindb_server::wire
