// The message an SMTP submission carries: its header, the MIME parts and
// the encodings they use. Pure functions except for the random draws they
// are given; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/random.h"
#include "smtpclient/request.h"

namespace quarnel::smtpclient {

// The whole message (header and body, CRLF line ends) with the given
// Message-ID and Date (Unix milliseconds); the boundary of a two-part
// message is drawn from random.
std::string Compose(std::string_view message_id, int64_t unix_millis, const Request& r, RandomSource& random);

// "<" + 24 random hex characters + "@" + the domain of from + ">".
std::string newMessageID(std::string_view from, RandomSource& random);

// RFC 2045 quoted-printable in text mode, CRLF line breaks, no line over 76.
std::string qp(std::string_view text);
// Lines of 76 characters joined by CRLF, none after the last.
std::string wrap76(std::string_view text);
// Readable plain text from an HTML body.
std::string plainFromHTML(std::string_view html);
// An RFC 2047 Q-encoded header text (utf-8); printable ASCII unchanged.
// Encoded words are folded so that no line passes 76 characters, the first
// counting the `used` characters before the text on its line.
std::string encodeHeaderText(std::string_view text, size_t used = 0);
// "Name <addr>" or the bare address when the name is blank; an encoded name
// is folded as above, and the address goes on a line of its own when the
// last one has no room for it.
std::string address(std::string_view addr, std::string_view name, size_t used = 0);
// RFC 5322 date-time in UTC: "Tue, 14 Nov 2023 22:13:20 +0000".
std::string mailDate(int64_t unix_millis);

}  // namespace quarnel::smtpclient
