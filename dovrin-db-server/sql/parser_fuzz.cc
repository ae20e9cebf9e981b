// Parser robustness: any text either parses into elements or is refused with
// an error and nothing to run; nothing crashes; and neither the outcome nor
// the message depends on what quoted literals hold (messages never echo
// values such as passwords).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dovrin-db-server/sql/parser.h"

namespace {

// The text with every character inside quotes replaced, quotes kept.
std::string BlankLiterals(std::string_view text) {
  std::string out(text);
  bool in = false;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\'') {
      if (in && i + 1 < out.size() && out[i + 1] == '\'') {
        ++i;  // a doubled quote stays inside the literal
        continue;
      }
      in = !in;
    } else if (in) {
      out[i] = 'Q';
    } else if (out[i] == '-' && i + 1 < out.size() && out[i + 1] == '-') {
      while (i < out.size() && out[i] != '\n') ++i;  // a comment may hold quotes
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel::dovrindb_server;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<Element> elements;
  auto err = ParseQuery(text, elements);
  if (err) {
    if (!elements.empty()) std::abort();  // a refused text yields nothing to run
    if (err->sqlstate.size() != 5 || err->message.empty()) std::abort();
  }
  std::vector<Element> blank_elements;
  auto blank = ParseQuery(BlankLiterals(text), blank_elements);
  if (bool(err) != bool(blank) || blank_elements.size() != elements.size()) std::abort();
  if (err && (err->message != blank->message || err->sqlstate != blank->sqlstate)) std::abort();
  return 0;
}
