/*
 * Checks the wire codec from both sides: frames and startup or SASL bodies are built by hand and
 * fed to the decoders, and what BackendWriter produces is split back into messages and compared.
 * Be32 and Msg build the input, while Split and Types reduce a backend stream to its type letters.
 * Split relies on DecodeMessage, so the writer tests also depend on the framing that the first
 * test covers.
 */
#include "dovrin-db-server/wire/protocol.h"

#include <gtest/gtest.h>

namespace quarnel::dovrindb_server::wire {
namespace {

std::string Be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string Msg(char type, std::string_view body) {
  // The length counts its own four bytes but not the type byte: a 9-byte body gives length 13 and
  // a message of 14 bytes.
  return std::string(1, type) + Be32(uint32_t(body.size() + 4)) + std::string(body);
}

TEST(DecodeMessage, Framing) {
  struct Case {
    std::string name;
    std::string in;
    FrameStatus status;
    size_t size;
    Error err;
  };
  // The explicit size 9 keeps the closing NUL, which a plain C string conversion would drop.
  std::string q = Msg('Q', std::string("SELECT 1\0", 9));
  // With the header cut the size is still unknown and stays 0; once the header is in, size is the
  // whole message even if the body is short. The limit covers the type byte too, so a length of
  // kMaxMessageBytes is one byte too many and kMaxMessageBytes - 1 just fits.
  std::vector<Case> cases = {
      {"empty", "", FrameStatus::kNeedMore, 0, {}},
      {"header cut", q.substr(0, 4), FrameStatus::kNeedMore, 0, {}},
      {"body cut", q.substr(0, q.size() - 1), FrameStatus::kNeedMore, q.size(), {}},
      {"whole", q, FrameStatus::kReady, q.size(), {}},
      {"whole plus next", q + "X", FrameStatus::kReady, q.size(), {}},
      {"length below four", std::string("Q") + Be32(3), FrameStatus::kInvalid, 0, ErrBadLength},
      {"negative length", std::string("Q") + Be32(0x80000000u), FrameStatus::kInvalid, 0, ErrBadLength},
      {"over the limit", std::string("Q") + Be32(uint32_t(kMaxMessageBytes)), FrameStatus::kInvalid, 0, ErrTooLarge},
      {"at the limit",
       std::string("Q") + Be32(uint32_t(kMaxMessageBytes - 1)),
       FrameStatus::kNeedMore,
       kMaxMessageBytes,
       {}},
  };
  for (const auto& c : cases) {
    Frame f = DecodeMessage(c.in);
    EXPECT_EQ(f.status, c.status) << c.name;
    if (c.status != FrameStatus::kInvalid) {
      EXPECT_EQ(f.size, c.size) << c.name;
    }
    EXPECT_TRUE(Is(f.err, c.err)) << c.name;
  }
  // The frame points into its input, which must outlive it.
  const std::string two = q + "X";
  Frame f = DecodeMessage(two);
  EXPECT_EQ(f.type, 'Q');
  EXPECT_EQ(f.body, std::string_view("SELECT 1\0", 9));
}

TEST(DecodeStartup, Framing) {
  // Startup packets have no type byte: a length that counts itself, then the code, so 8 bytes
  // leave an empty body.
  std::string ssl = Be32(8) + Be32(kSslRequestCode);
  StartupFrame f = DecodeStartup(ssl);
  ASSERT_EQ(f.status, FrameStatus::kReady);
  EXPECT_EQ(f.code, kSslRequestCode);
  EXPECT_TRUE(f.body.empty());

  EXPECT_EQ(DecodeStartup(ssl.substr(0, 7)).status, FrameStatus::kNeedMore);
  // Length 7 cannot even hold the length and the code, which take 8 bytes.
  EXPECT_TRUE(Is(DecodeStartup(Be32(7) + Be32(0)).err, ErrBadLength));
  // Only the four length bytes are given, so an oversized packet must be refused before the rest
  // arrives.
  EXPECT_TRUE(Is(DecodeStartup(Be32(kMaxStartupBytes + 1)).err, ErrTooLarge));
}

TEST(ParseStartupParams, Cases) {
  using std::string_literals::operator""s;
  // Names and values alternate, each ended by a NUL, and one more NUL closes the list.
  auto ok = ParseStartupParams("user\0bob\0database\0db1\0\0"s);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->at("user"), "bob");
  EXPECT_EQ(ok->at("database"), "db1");

  // A repeated name is not an error; the later value wins.
  auto dup = ParseStartupParams("user\0a\0user\0b\0\0"s);
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(dup->at("user"), "b");

  // In order: no closing NUL, an unterminated value, bytes after the end, a name without a value,
  // and nothing at all. The sizes 9, 8, 18, 5 and 0 all differ, so the printed size tells which
  // case failed.
  for (std::string bad : {"user\0bob\0"s, "user\0bob"s, "user\0bob\0\0trailing"s, "user\0"s, ""s}) {
    EXPECT_FALSE(ParseStartupParams(bad).ok()) << bad.size();
  }
}

TEST(ParseSaslInitial, Cases) {
  using std::string_literals::operator""s;
  std::string in = "SCRAM-SHA-256\0"s + Be32(3) + "abc";
  auto with = ParseSaslInitial(in);
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->mechanism, "SCRAM-SHA-256");
  EXPECT_EQ(with->data, "abc");

  // Length 0xffffffff is -1 and means that no data was sent; it reads as empty data, while -2
  // below is refused.
  std::string no_data = "SCRAM-SHA-256\0"s + Be32(0xffffffffu);
  auto none = ParseSaslInitial(no_data);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->data.empty());

  EXPECT_FALSE(ParseSaslInitial("SCRAM-SHA-256\0"s + Be32(4) + "abc").ok());    // overrun
  EXPECT_FALSE(ParseSaslInitial("SCRAM-SHA-256\0"s + Be32(2) + "abc").ok());    // trailing bytes
  EXPECT_FALSE(ParseSaslInitial("SCRAM-SHA-256\0"s + Be32(0xfffffffeu)).ok());  // negative
  EXPECT_FALSE(ParseSaslInitial("SCRAM-SHA-256"s).ok());
}

// Splits a backend byte stream back into messages.
std::vector<std::pair<char, std::string>> Split(std::string_view bytes) {
  std::vector<std::pair<char, std::string>> out;
  while (!bytes.empty()) {
    Frame f = DecodeMessage(bytes);
    EXPECT_EQ(f.status, FrameStatus::kReady);
    // An unready frame may have size 0, and removing nothing from the input would loop forever.
    if (f.status != FrameStatus::kReady) break;
    out.emplace_back(f.type, std::string(f.body));
    bytes.remove_prefix(f.size);
  }
  return out;
}

std::string Types(const std::vector<std::pair<char, std::string>>& msgs) {
  std::string t;
  for (auto& m : msgs) t += m.first;
  return t;
}

TEST(BackendWriter, OutcomeOrder) {
  struct Case {
    std::string name;
    QueryOutcome outcome;
    std::string types;
  };
  // The two rows give two D messages between one T and one C; the insert that follows adds just a
  // C, hence "TDDCC".
  StatementResult rows{
      .has_rows = true, .columns = {{"a", TypeOid::kInt8}}, .rows = {{"1"}, {std::nullopt}}, .tag = "SELECT 2"};
  StatementResult insert;
  insert.tag = "INSERT 0 1";
  StatementResult empty;
  empty.empty_query = true;
  std::vector<Case> cases = {
      {"rows then command", {{rows, insert}, std::nullopt}, "TDDCC"},
      {"error after a result", {{insert}, SqlError{"23505", "unique violation"}}, "CE"},
      {"error first", {{}, SqlError{"42601", "syntax error"}}, "E"},
      {"nothing at all", {{}, std::nullopt}, "I"},
      {"empty statement", {{empty}, std::nullopt}, "I"},
  };
  for (const auto& c : cases) {
    BackendWriter w;
    w.Outcome(c.outcome);
    EXPECT_EQ(Types(Split(w.buffer())), c.types) << c.name;
  }
}

TEST(BackendWriter, NullCellAndRowDescription) {
  BackendWriter w;
  w.RowDescription({{"n", TypeOid::kInt8}, {"t", TypeOid::kText}});
  w.DataRow({std::string("7"), std::nullopt});
  auto msgs = Split(w.buffer());
  ASSERT_EQ(msgs.size(), 2u);
  // Field count, then per field: name, table, column, type oid, length, modifier, format.
  std::string desc = msgs[0].second;
  EXPECT_EQ(desc.substr(0, 2), std::string("\0\2", 2));
  EXPECT_EQ(desc.substr(2, 2), std::string("n\0", 2));
  // Offset 10 follows the count (2), the name with its NUL (2), the table (4) and the column (2);
  // 20 is the type oid of int8.
  EXPECT_EQ(desc.substr(10, 4), Be32(20));
  EXPECT_EQ(desc.substr(14, 2), std::string("\0\x08", 2));
  // A cell is its length and then its bytes; null is length -1 with no bytes, which keeps it apart
  // from an empty string.
  EXPECT_EQ(msgs[1].second, std::string("\0\2", 2) + Be32(1) + "7" + Be32(0xffffffffu));
}

TEST(BackendWriter, ErrorFieldsAndEmbeddedNul) {
  BackendWriter w;
  // A NUL inside the message would end its field early and garble the rest, so it is expected to
  // come out as a space.
  w.ErrorResponse({"FATAL", "28P01", std::string("bad\0tail", 8)});
  auto msgs = Split(w.buffer());
  ASSERT_EQ(msgs.size(), 1u);
  using std::string_literals::operator""s;
  EXPECT_EQ(msgs[0].second, "SFATAL\0VFATAL\0C28P01\0Mbad tail\0\0"s);
}

}  // namespace
}  // namespace quarnel::dovrindb_server::wire
