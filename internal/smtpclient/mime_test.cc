/*
 * Tests the composed message byte for byte against written-out text, and the encoders by what must
 * hold for their output: line length, and decoding back to the input. A fixed time and seeded
 * FakeRandom sources make each message repeatable, and BoundaryFor predicts the boundary from a
 * second source with the same seed. Lines, QpDecode and DecodeWords take the encoded output apart
 * again. The HTML conversion is checked against fixed results and against std::regex.
 */
#include "smtpclient/mime.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/encoding.h"
#include "base/utf8.h"

namespace quarnel::smtpclient {
namespace {

constexpr int64_t kTime = 1700000000000;  // Tue, 14 Nov 2023 22:13:20 UTC
constexpr char kHead[] =
    "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
    "Message-ID: <id1@example.com>\r\n"
    "MIME-Version: 1.0\r\n"
    "X-Mailer: Quarnel\r\n";

Request Mail() {
  Request r;
  r.from = "alerts@example.com";
  r.from_name = "Quarnel Alerts";
  r.to = "ops@example.org";
  r.subject = "Disk almost full";
  return r;
}

// A one-word text message with this subject and these display names.
std::string ComposeNamed(const std::string& subject, const std::string& from_name, const std::string& to_name) {
  Request r = Mail();
  r.subject = subject;
  r.from_name = from_name;
  r.to_name = to_name;
  // With a text body alone Compose draws no boundary, so the seed does not affect the result.
  r.text = "t";
  FakeRandom random(1);
  return Compose("<id1@example.com>", kTime, r, random);
}

// What a second source with the same seed draws first: the boundary.
std::string BoundaryFor(uint64_t seed) {
  // This holds only while Compose draws the boundary before anything else; an extra draw ahead of
  // it would make the two differ.
  FakeRandom twin(seed);
  return "qn-" + randHex(twin, 12);
}

// Undoes quoted-printable, to check that what was encoded survives.
std::string QpDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '=') {
      out += s[i];
    } else if (s.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // What follows the last CRLF is added even when it is empty, so text ending in a line break
  // yields a final empty line.
  for (size_t at; (at = s.find("\r\n", start)) != std::string_view::npos; start = at + 2) {
    out.emplace_back(s.substr(start, at - start));
  }
  out.emplace_back(s.substr(start));
  return out;
}

TEST(Compose, TextOnlyIsOnePlainPart) {
  Request r = Mail();
  // The line holding one "." stays as it is, since dots are doubled only when the client sends the
  // message; "=" becomes "=3D".
  r.text = "Hello,\r\nthe disk is at 91%.\r\n.\r\nBye = end";
  FakeRandom random(1);
  std::string got = Compose("<id1@example.com>", kTime, r, random);
  EXPECT_EQ(got, std::string("From: Quarnel Alerts <alerts@example.com>\r\n"
                             "To: ops@example.org\r\n"
                             "Subject: Disk almost full\r\n") +
                     kHead +
                     "Content-Type: text/plain; charset=utf-8\r\n"
                     "Content-Transfer-Encoding: quoted-printable\r\n"
                     "\r\n"
                     "Hello,\r\nthe disk is at 91%.\r\n.\r\nBye =3D end");
  EXPECT_EQ(got.find("boundary"), std::string::npos);
}

// "&amp;lt;" must lose one level of escaping only, and the last "</div>" leaves a line feed that
// the final trim removes.
constexpr char kHTML[] =
    "<h1>Report</h1><p>Usage &amp;lt; 5%<br/>next line</p><div>Tom &amp; Jerry&nbsp;&quot;x&quot; "
    "&#39;y&#39;</div>";
constexpr char kHTMLBase64[] =
    "PGgxPlJlcG9ydDwvaDE+PHA+VXNhZ2UgJmFtcDtsdDsgNSU8YnIvPm5leHQgbGluZTwvcD48ZGl2\r\n"
    "PlRvbSAmYW1wOyBKZXJyeSZuYnNwOyZxdW90O3gmcXVvdDsgJiMzOTt5JiMzOTs8L2Rpdj4=";

TEST(Compose, HTMLOnlyGetsADerivedTextPart) {
  Request r = Mail();
  r.html = kHTML;
  FakeRandom random(7);
  std::string b = BoundaryFor(7);
  std::string got = Compose("<id1@example.com>", kTime, r, random);
  EXPECT_EQ(got, std::string("From: Quarnel Alerts <alerts@example.com>\r\n"
                             "To: ops@example.org\r\n"
                             "Subject: Disk almost full\r\n") +
                     kHead + "Content-Type: multipart/alternative; boundary=\"" + b + "\"\r\n\r\n--" + b +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                     "Report\r\nUsage &lt; 5%\r\nnext line\r\nTom & Jerry \"x\" 'y'"
                     "\r\n--" +
                     b +
                     "\r\nContent-Type: text/html; charset=utf-8\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n" +
                     kHTMLBase64 + "\r\n--" + b + "--\r\n");
  EXPECT_TRUE(std::regex_match(b, std::regex("qn-[0-9a-f]{24}"))) << b;
}

TEST(Compose, TextAndHTMLKeepTheGivenText) {
  Request r = Mail();
  r.text = "See the report.";
  r.html = kHTML;
  FakeRandom random(9);
  std::string b = BoundaryFor(9);
  std::string got = Compose("<id1@example.com>", kTime, r, random);
  std::string plain_part = "--" + b +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Content-Transfer-Encoding: quoted-printable\r\n\r\nSee the report.\r\n--" +
                           b + "\r\n";
  EXPECT_NE(got.find(plain_part), std::string::npos) << got;
  EXPECT_NE(got.find(std::string(kHTMLBase64) + "\r\n--" + b + "--\r\n"), std::string::npos) << got;
}

TEST(Compose, Base64OfExactlyTwoLinesEndsWithoutABreak) {
  Request r = Mail();
  r.html = "<p>" + std::string(107, 'x') + "</p>";  // 114 bytes: 152 base64 characters
  FakeRandom random(3);
  std::string b = BoundaryFor(3);
  std::string got = Compose("<id1@example.com>", kTime, r, random);
  std::string encoded = Base64Encode(r.html);
  ASSERT_EQ(encoded.size(), 152u);
  // 152 is exactly 2 × 76, the length at which a break after each full line would show up as a
  // blank line before the boundary.
  std::string want = "base64\r\n\r\n" + encoded.substr(0, 76) + "\r\n" + encoded.substr(76) + "\r\n--" + b + "--\r\n";
  EXPECT_TRUE(got.ends_with(want)) << got;
  EXPECT_EQ(wrap76(encoded), encoded.substr(0, 76) + "\r\n" + encoded.substr(76));
}

TEST(Compose, CRLFAndLFBodiesAreTheSame) {
  Request crlf = Mail(), lf = Mail();
  crlf.text = "line one\r\nline two  \r\n\r\nend\r\n";
  lf.text = "line one\nline two  \n\nend\n";
  FakeRandom r1(1), r2(1);
  std::string a = Compose("<id1@example.com>", kTime, crlf, r1);
  EXPECT_EQ(a, Compose("<id1@example.com>", kTime, lf, r2));
  // Of two blanks before a line break only the last needs escaping, hence "two =20", and the final
  // line break is kept.
  EXPECT_TRUE(a.ends_with("\r\n\r\nline one\r\nline two =20\r\n\r\nend\r\n")) << a;
}

TEST(Compose, SubjectsAndNames) {
  // A blank name gives the bare address. Names with commas, brackets or quotes are quoted, but one
  // that also has a character outside printable ASCII is encoded instead, with the comma as "=2C".
  // The control character 0x01 is enough to encode a whole subject, while a tab is not.
  struct Case {
    std::string subject, from_name, to_name;
    std::string want_subject, want_from, want_to;
  } cases[] = {
      {"Plain\tASCII ~ subject", "", "  ", "Plain\tASCII ~ subject", "alerts@example.com", "ops@example.org"},
      {"Überweisung erhalten", "Zoë Ops", "Acme, Inc", "=?utf-8?q?=C3=9Cberweisung_erhalten?=",
       "=?utf-8?q?Zo=C3=AB_Ops?= <alerts@example.com>", "\"Acme, Inc\" <ops@example.org>"},
      {"x", "a <x@evil>", "Say \"hi\" \\ bye", "x", "\"a <x@evil>\" <alerts@example.com>",
       "\"Say \\\"hi\\\" \\\\ bye\" <ops@example.org>"},
      {"x", "Jane Q. Public", "Ops (night)", "x", "Jane Q. Public <alerts@example.com>",
       "\"Ops (night)\" <ops@example.org>"},
      {"tab\x01", "Ümit, \"CEO\"", "", "=?utf-8?q?tab=01?=", "=?utf-8?q?=C3=9Cmit=2C_=22CEO=22?= <alerts@example.com>",
       "ops@example.org"},
  };
  for (const Case& c : cases) {
    std::string got = ComposeNamed(c.subject, c.from_name, c.to_name);
    EXPECT_TRUE(got.starts_with("From: " + c.want_from + "\r\nTo: " + c.want_to + "\r\nSubject: " + c.want_subject +
                                "\r\nDate: "))
        << got;
  }
}

// The words of an encoded header text, decoded and joined.
std::string DecodeWords(std::string_view header) {
  // The class lists just the characters the encoder may emit, so a bare space or "?" inside a word
  // is reported as an error.
  static const std::regex kWord(R"(=\?utf-8\?q\?([A-Za-z0-9!*+\-/=_]*)\?=)");
  std::string out;
  for (const std::string& line : Lines(header)) {
    std::string_view l = line;
    if (l.starts_with(" ")) l.remove_prefix(1);
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(l.begin(), l.end(), m, kWord)) return "not a word: " + std::string(l);
    std::string q = m[1].str();
    std::string piece;
    // Underscores must be turned into spaces before the escapes are decoded, or an underscore sent
    // as "=5F" would become a space too.
    for (char& ch : q) {
      if (ch == '_') ch = ' ';
    }
    piece = QpDecode(q);
    // Each word has to decode to valid UTF-8 by itself; the message returned in place of the text
    // makes the caller's comparison fail and show the reason.
    if (!utf8::Valid(piece)) return "a word splits a character: " + std::string(l);
    out += piece;
  }
  return out;
}

TEST(EncodeHeaderText, LongTextIsFoldedIntoShortWords) {
  std::string subject;
  for (int i = 0; i < 8; i++) subject += "Rechnung für Müller — Größe ∑ 😀 ";
  std::string got = encodeHeaderText(subject);
  std::vector<std::string> lines = Lines(got);
  ASSERT_GT(lines.size(), 3u);
  for (size_t i = 0; i < lines.size(); i++) {
    // With nothing before it the first word may take 75 characters; later lines have 75 and the
    // folding space.
    EXPECT_LE(lines[i].size(), i == 0 ? 75u : 76u) << lines[i];
    if (i > 0) {
      EXPECT_TRUE(lines[i].starts_with(" ")) << lines[i];
    }
  }
  EXPECT_EQ(DecodeWords(got), subject);
}

// Each header line of a composed message, its name included, stays within
// 76 characters; folded words still decode to the text, and an address too
// long for the last line of its name gets a line of its own.
TEST(Compose, HeaderLinesWithEncodedWordsStayWithin76) {
  // An emoji takes 12 characters encoded, so four (48) fit in the 55 left after "Subject: " and
  // five (60) in the 63 of a later word. The long ASCII runs are encoded too, because one
  // character outside ASCII is enough to encode the whole text.
  struct Case {
    std::string subject, from_name, to_name;
  } cases[] = {
      {std::string(60, 'x') + " é", "Zoë", ""},
      {"é" + std::string(100, 'y'), std::string(50, 'z') + "ë", "Ümit " + std::string(64, 'u')},
      {"😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", "Rechnung für Müller — Größe ∑ 😀 Rechnung für Müller",
       "Größe ∑ 😀 Größe ∑ 😀 Größe ∑ 😀 Größe ∑ 😀"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    std::string got = ComposeNamed(c.subject, c.from_name, c.to_name);
    std::string head = got.substr(0, got.find("\r\nDate: "));
    for (const std::string& line : Lines(head)) EXPECT_LE(line.size(), 76u) << line;

    std::string subject = head.substr(head.find("Subject: ") + 9);
    EXPECT_EQ(DecodeWords(subject), c.subject);
    std::string from = head.substr(6, head.find("\r\nTo: ") - 6);
    // The last " <" starts the address whether it shares the name's line or has its own; in the
    // second case the CRLF before it stays on the name and is cut off below.
    size_t open = from.rfind(" <");
    EXPECT_EQ(from.substr(open), " <alerts@example.com>");
    std::string name = from.substr(0, open);
    if (name.ends_with("\r\n")) name.resize(name.size() - 2);
    EXPECT_EQ(DecodeWords(name), c.from_name);
  }
  // A name whose last line leaves no room: the address moves down.
  std::string folded = address("someone.with.a.long.address@mail.example.com", std::string(40, 'n') + "ë", 6);
  // The encoded name has 58 characters, 64 with the 6 before it; a space and the 46 of the
  // bracketed address make 111, past 76.
  EXPECT_TRUE(folded.ends_with("?=\r\n <someone.with.a.long.address@mail.example.com>")) << folded;
  EXPECT_EQ(address("a@b", "ë", 6), "=?utf-8?q?=C3=AB?= <a@b>");
}

TEST(QuotedPrintable, KeepsLinesShortAndBytesIntact) {
  // The lines cover soft breaks in plain text, a tab before a line break, 100 bytes that are not
  // UTF-8 and grow to 300 characters, and blanks at the very end.
  std::string text =
      std::string(200, 'a') + "\n" + std::string(60, 'b') + " = é\t\n" + std::string(100, '\xe9') + "\nend  ";
  std::string got = qp(text);
  for (const std::string& line : Lines(got)) {
    EXPECT_LE(line.size(), 76u) << line;
    EXPECT_FALSE(line.ends_with(" ") || line.ends_with("\t")) << line;
  }
  EXPECT_EQ(QpDecode(got), std::string(200, 'a') + "\r\n" + std::string(60, 'b') + " = é\t\r\n" +
                               std::string(100, '\xe9') + "\r\nend  ");
  EXPECT_EQ(qp("a=b é \r\nc\t"), "a=3Db =C3=A9=20\r\nc=09");
  EXPECT_EQ(qp("lone\rcr"), "lone=0Dcr");
  EXPECT_EQ(qp(""), "");
}

TEST(PlainFromHTML, Cases) {
  // Entities missing from the table, such as "&copy;", pass through, and a leading "&nbsp;" turns
  // into a space that is trimmed.
  struct Case {
    const char* html;
    const char* want;
  } cases[] = {
      {"&amp;lt;", "&lt;"},
      {"<P>one</P><DIV>two</Div>three<BR>four<br />five<Br/>six", "one\ntwo\nthree\nfour\nfive\nsix"},
      {"<ul><li>a</li><li> b </li></ul><table><tr><td>c</td></tr></table>", "a\nb\nc"},
      {"<h1>T</h1><h6>U</h6><h7>V</h7>", "T\nU\nV"},
      {"&nbsp;&amp;&lt;&gt;&quot;&#39;&copy;", "&<>\"'&copy;"},
      {"  <p>  padded  </p>\n\n  ", "padded"},
      {"<a href=\"x\">link</a> and <b>bold</b>", "link and bold"},
      {"no tags at all", "no tags at all"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(plainFromHTML(c.html), c.want) << c.html;
}

// The tag rewrites are the three expressions of the conversion; short
// inputs, where std::regex itself is safe, must come out the same.
TEST(PlainFromHTML, TagsAsTheExpressionsMatchThem) {
  const std::regex block_end("</(p|div|li|h[1-6]|tr)>", std::regex::icase);
  const std::regex line_break("<br\\s*/?>", std::regex::icase);
  const std::regex tag("<[^>]*>");
  // Near misses matter most here: "</P >" and "<br / >" are removed without a line break, while
  // "</li" and "<br" never close and stay.
  const char* inputs[] = {"<BR\t/>x",  "<br / >x", "</P >x",       "</h7>x",      "<<b>>x",
                          "a<b<c>d>e", "</li",     "<br",          "x>y<z",       "</DiV>x",
                          "<br\n>y",   "<brx>z",   "</tr>t</TR>u", "a<br\v\f/>b", "<h1>",
                          "</H6>-",    "< br>c",   "<p>a</p><p>b", "&lt;p&gt;q",  "<>"};
  for (const char* tail : inputs) {
    std::string in = std::string("a") + tail;  // a line break at the start would be trimmed away
    // The order is that of plainFromHTML, because the last expression would remove block ends and
    // line breaks as well.
    std::string ref = std::regex_replace(in, block_end, "\n");
    ref = std::regex_replace(ref, line_break, "\n");
    ref = std::regex_replace(ref, tag, "");
    // What is left has no tags, so converting it again only does the rest.
    EXPECT_EQ(plainFromHTML(in), plainFromHTML(ref)) << in;
  }
}

TEST(PlainFromHTML, LongUnclosedTagDoesNotExhaustTheStack) {
  // The second tag runs for 1,048,576 characters without a ">", so RemoveTags searches to the end
  // once and copies it unchanged.
  std::string html = "<p>start</p><" + std::string(1 << 20, 'a');
  EXPECT_EQ(plainFromHTML(html), "start\n<" + std::string(1 << 20, 'a'));
}

TEST(MessageID, DomainFromTheSender) {
  struct Case {
    const char* from;
    const char* domain;
  } cases[] = {
      {"alerts@example.com", "example.com"},
      {"a@b", "b"},
      {"x@y@mail.example", "mail.example"},
      {"a@", "quarnel.local"},
      {"@", "quarnel.local"},
      {"@b", "quarnel.local"},
      {"nobody", "quarnel.local"},
      {"", "quarnel.local"},
  };
  for (const Case& c : cases) {
    FakeRandom random(5);
    std::string id = newMessageID(c.from, random);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, std::regex("<([0-9a-f]{24})@(.*)>"))) << id;
    EXPECT_EQ(m[2].str(), c.domain) << c.from;
  }
  // Different seeds must give different ids, which ties the id to the source passed in.
  FakeRandom a(5), b(6);
  EXPECT_NE(newMessageID("a@b", a), newMessageID("a@b", b));
}

TEST(MailDate, RFC5322InUTC) {
  EXPECT_EQ(mailDate(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  // Milliseconds are dropped, not rounded: 999 of them leave the second unchanged.
  EXPECT_EQ(mailDate(kTime + 999), "Tue, 14 Nov 2023 22:13:20 +0000");
  EXPECT_EQ(mailDate(951782400000), "Tue, 29 Feb 2000 00:00:00 +0000");
}

}  // namespace
}  // namespace quarnel::smtpclient
