// Parser robustness: any text either parses into elements or is refused with
// a syntax-class error; nothing crashes and a refusal never echoes the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dovrin-db-server/sql/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<quarnel::dovrindb_server::Element> elements;
  auto err = quarnel::dovrindb_server::ParseQuery(text, elements);
  if (err) {
    if (!elements.empty()) std::abort();  // a refused text yields nothing to run
    if (err->sqlstate.empty() || err->message.empty()) std::abort();
    // A long enough input must not come back inside the message.
    if (size >= 24 && err->message.find(text) != std::string::npos) std::abort();
  }
  return 0;
}
