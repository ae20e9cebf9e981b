/*
 * Exercises the JSON reader and writer through small structs whose JsonFields templates pair
 * member names with fields. The one listing per struct serves both directions: Decode matches
 * incoming names against it, and Encode writes members in its order. Failures are checked by error
 * kind (ErrType, ErrSyntax, ErrTooDeep), while successes are checked by field values or by the
 * exact text produced. Parse is tested on its own for grammar and depth, with no struct involved.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace quarnel::json {
namespace {

struct Login {
  std::string username;
  std::string password;
  bool remember = false;
};
template <class F>
void JsonFields(F& f, Login& r) {
  f("username", r.username);
  f("password", r.password);
  f("remember", r.remember);
}

struct Reply {
  // `id` is plain and `note` is optional so that the tests can tell apart how null acts on each.
  std::string id;
  int64_t rev = 0;
  std::optional<std::string> note;
  std::string email;
  std::vector<int> sizes;
  // Keeps the value's source text, so numbers too large for any field type survive; a default one
  // is written as null.
  Raw data;
  std::map<std::string, int64_t> counts;
};
template <class F>
void JsonFields(F& f, Reply& r) {
  f("id", r.id);
  f("rev", r.rev);
  f("note", r.note);
  // With kOmitEmpty an empty string drops the whole member. `note` has no such flag, so when unset
  // it is still written, as null.
  f("email", r.email, kOmitEmpty);
  f("sizes", r.sizes);
  f("data", r.data);
  f("counts", r.counts);
}

TEST(JsonDecode, ExactKeyThenCaseInsensitiveUnknownIgnored) {
  Login l;
  ASSERT_TRUE(Decode(R"({"USERNAME":"ann","password":"pw","extra":{"x":[1,2]},"Remember":true})", l).ok());
  EXPECT_EQ(l.username, "ann");
  EXPECT_EQ(l.password, "pw");
  EXPECT_TRUE(l.remember);

  // Both keys name the same field: the later member wins.
  Login both;
  ASSERT_TRUE(Decode(R"({"username":"exact","UserName":"folded"})", both).ok());
  EXPECT_EQ(both.username, "folded");
}

struct TwoCases {
  std::string lower, upper;
};
template <class F>
void JsonFields(F& f, TwoCases& r) {
  // The order matters: a name that matches neither exactly, such as "Url", goes to the field
  // listed first.
  f("url", r.lower);
  f("URL", r.upper);
}

TEST(JsonDecode, ExactFieldNameWinsOverFoldedOne) {
  TwoCases t;
  // "URL" and "url" each find their exact field. "Url" comes last, folds to `lower` and overwrites
  // the "lower" already stored there.
  ASSERT_TRUE(Decode(R"({"URL":"upper","url":"lower","Url":"folded"})", t).ok());
  EXPECT_EQ(t.upper, "upper");
  EXPECT_EQ(t.lower, "folded");  // "Url" folds to the first field that matches
}

TEST(JsonDecode, WrongTypesAreErrors) {
  const char* bad[] = {
      R"({"username":5})",
      R"({"remember":"yes"})",
      R"([1,2])",
      R"("text")",
  };
  for (const char* text : bad) {
    Login l;
    Error err = Decode(text, l);
    EXPECT_TRUE(Is(err, ErrType)) << text << " -> " << err.message();
  }
  // These texts are all valid JSON, so the error must be ErrType and not ErrSyntax.
  // 9223372036854775808 is one above the int64_t maximum, and a single bad element fails the whole
  // array.
  Reply r;
  EXPECT_TRUE(Is(Decode(R"({"rev":1.5})", r), ErrType));
  EXPECT_TRUE(Is(Decode(R"({"rev":9223372036854775808})", r), ErrType));
  EXPECT_TRUE(Is(Decode(R"({"sizes":[1,"x"]})", r), ErrType));
}

TEST(JsonDecode, SyntaxErrorsAndLimits) {
  // Among these are a leading zero, a point with no digits after it, a raw control byte inside a
  // string, an unknown escape, and a second value after a complete one.
  const char* bad[] = {"", "{", "{\"a\":}", "[1,]", "{\"a\" 1}", "tru", "01", "1.", "\"\x01\"", "\"\\x\"", "{} {}"};
  for (const char* text : bad) {
    Result<Value> v = Parse(text);
    EXPECT_FALSE(v.ok()) << text;
    // EXPECT_FALSE does not stop the test, so error() is read only when there is one.
    if (!v.ok()) {
      EXPECT_TRUE(Is(v.error(), ErrSyntax)) << text;
    }
  }
  // The brackets balance, so nesting depth is the only reason to refuse this text.
  std::string deep(600, '[');
  deep += std::string(600, ']');
  EXPECT_TRUE(Is(Parse(deep).error(), ErrTooDeep));
}

TEST(JsonDecode, PrefixReadsOnlyTheFirstValue) {
  Login l;
  // Parse refuses "{} {}", but here reading stops after the first value, so neither the second
  // object nor the invalid tail causes an error.
  ASSERT_TRUE(DecodePrefix(R"({"username":"first"} {"username":"second"} garbage)", l).ok());
  EXPECT_EQ(l.username, "first");
}

TEST(JsonDecode, NumbersSurviveExactly) {
  Reply r;
  // `rev` gets the lowest int64_t, whose magnitude does not fit in a positive int64_t. 1e400 is
  // beyond the range of a double, so it can only survive as text.
  ASSERT_TRUE(
      Decode(R"({"rev":-9223372036854775808,"data":{"big":123456789012345678901234567890,"f":1e400}})", r).ok());
  EXPECT_EQ(r.rev, INT64_MIN);
  EXPECT_EQ(r.data.text, R"({"big":123456789012345678901234567890,"f":1e400})");
  // And back out untouched.
  EXPECT_NE(Encode(r).find(R"("data":{"big":123456789012345678901234567890,"f":1e400})"), std::string::npos);
}

TEST(JsonDecode, StringsEscapesSurrogatesAndNull) {
  Result<Value> v = Parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "\ud800x", null])");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->items()[0].text(), "a\"\\/\b\f\n\r\t");
  // The pair d83d, de00 joins into one code point: 0x10000 + (0x3d << 10) + 0x200 = 0x1F600.
  EXPECT_EQ(v->items()[1].text(), "é😀");
  EXPECT_EQ(v->items()[2].text(), "\xEF\xBF\xBDx");  // a lone surrogate becomes U+FFFD
  Reply r;
  // Both start non-empty so that null's effect shows: the optional is cleared.
  r.note = "keep";
  r.id = "keep";
  ASSERT_TRUE(Decode(R"({"note":null,"id":null})", r).ok());
  EXPECT_FALSE(r.note.has_value());
  EXPECT_EQ(r.id, "keep");  // null leaves a plain field as it was
}

TEST(JsonEncode, FieldOrderEscapingAndOmitEmpty) {
  Reply r;
  r.id = "<script>&</script>";
  r.rev = 7;
  r.sizes = {1, 2};
  // Inserted as b, a but expected as a, b, because std::map iterates in key order.
  r.counts = {{"b", 2}, {"a", 1}};
  EXPECT_EQ(Encode(r), R"({"id":"\u003cscript\u003e\u0026\u003c/script\u003e","rev":7,"note":null,"sizes":[1,2],)"
                       R"("data":null,"counts":{"a":1,"b":2}})");
  r.email = "x@y";
  EXPECT_NE(Encode(r).find(R"("email":"x@y")"), std::string::npos);
  // The invalid byte ff is written as the escape for U+FFFD, and U+2028 is escaped although it is
  // valid UTF-8.
  EXPECT_EQ(Encode(std::string("\xff\n\u2028")), "\"\\ufffd\\n\\u2028\"");
  EXPECT_EQ(Encode(std::string("<>&"), {.escape_html = false, .indent = ""}), "\"<>&\"");
  EXPECT_EQ(Encode(std::string("\"\\\t\r\b\f\a\v\x7f")), "\"\\\"\\\\\\t\\r\\b\\f\\u0007\\u000b\x7f\"");
}

TEST(JsonEncode, IndentedAsTheConfigurationFileIsWritten) {
  Login l{"ann", "pw", false};
  EXPECT_EQ(Encode(l, {.escape_html = true, .indent = "  "}),
            "{\n  \"username\": \"ann\",\n  \"password\": \"pw\",\n  \"remember\": false\n}");
  // An empty array stays on one line even when indenting is on.
  EXPECT_EQ(Encode(std::vector<int>{}, {.escape_html = true, .indent = "  "}), "[]");
}

TEST(JsonEncode, NlohmannValuesGoThroughTheSameWriter) {
  // nlohmann reads a list of pairs that each start with a string as an object, and its default
  // object type sorts keys, so "a" comes out first.
  nlohmann::json j = {{"b", "<"}, {"a", 1}};
  EXPECT_EQ(Encode(j), R"({"a":1,"b":"\u003c"})");
  nlohmann::json back;
  ASSERT_TRUE(Decode(R"({"x":[1,2.5,"s",true,null]})", back).ok());
  EXPECT_EQ(back["x"][1].get<double>(), 2.5);
}

}  // namespace
}  // namespace quarnel::json
