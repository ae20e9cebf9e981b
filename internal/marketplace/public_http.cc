/*
 * Refuses a public prefix that overlaps a path of the console, testing the fixed reserved prefixes
 * first and the included route list after them; the first overlap found is the one the error
 * names.
 */
#include "marketplace/public_http.h"

#include <iterator>

#include "base/format.h"

namespace quarnel::marketplace {

const std::vector<std::string_view> kConsolePaths = {
#include "marketplace/console_paths.inc"
};

Error validatePublicPrefix(std::string_view p) {
  if (p.size() < 2 || !p.starts_with('/') || !p.ends_with('/')) {
    return Error::New(Format("prefix %q must start and end with / (e.g. /legal/)", p), ErrorKind::kInvalid);
  }
  std::vector<std::string_view> reserved(std::begin(kReservedPrefixes), std::end(kReservedPrefixes));
  reserved.insert(reserved.end(), kConsolePaths.begin(), kConsolePaths.end());
  for (std::string_view r : reserved) {
    // Slashes at both ends make this compare whole segments: /nodes/n1/ is refused for /nodes/,
    // /nodesx/ is not.
    if (p.starts_with(r) || r.starts_with(p)) {
      return Error::New(Format("prefix %q would shadow the console's own %s surface", p, r), ErrorKind::kInvalid);
    }
  }
  return Error();
}

}  // namespace quarnel::marketplace
