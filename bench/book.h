// A benchmark's book of rows: seeding it as atomic batches of 500 statements,
// far fewer round trips than one statement each, and the node verbs that a
// sweep over a book with nothing to do must never reach. Header only; for
// bench/ programs.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "commands/verbs.h"
#include "store/store.h"

namespace quarnel::bench {

inline Error Seed(const Context& ctx, store::Store& st, const std::vector<std::string>& stmts) {
  for (size_t i = 0; i < stmts.size(); i += 500) {
    std::vector<std::string> batch(stmts.begin() + i, stmts.begin() + std::min(stmts.size(), i + 500));
    if (Error e = st.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, batch); })) return e;
  }
  return Error();
}

class NoVerbs : public commands::NodeVerbs {
 public:
  Result<commands::NodeCommand> Queue(const Context&, const commands::NodeVerbRequest&) override {
    return Error::New("the sweep asked a node");
  }
};

}  // namespace quarnel::bench
