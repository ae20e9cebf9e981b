// What callers of extensions need of the extension host: rating and
// invoking an installed extension's verbs. A pure interface on base alone,
// so that storage and route groups can take one without linking the host;
// the WebAssembly host implements it and start-up hands it, borrowed, to the
// services that call extensions. A null Invoker* means the host is not
// available: such callers answer ErrNoExtensionHost.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace quarnel::exthost {

// One call of an installed extension's verb; Request and the answer are the
// verb's JSON documents.
struct ExtensionCall {
  std::string ExtID;
  std::string Verb;
  std::string Request;
};

class Invoker {
 public:
  virtual ~Invoker() = default;
  virtual Result<std::string> Rate(const Context& ctx, const std::string& ext_id, const std::string& request) = 0;
  virtual Result<std::string> Invoke(const Context& ctx, const ExtensionCall& call) = 0;
};

inline const Error ErrNoExtensionHost = Error::New("extension host not available", ErrorKind::kUnavailable);

}  // namespace quarnel::exthost
