// Who hears of a new setup link: the hosted instances' console mails it to
// the customer. The saga borrows one; none means nobody is told, and the
// link is still issued. Implementations are called on the issuer's task
// and must be safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"

namespace quarnel::hosting {

class SetupNotifier {
 public:
  virtual ~SetupNotifier() = default;
  // Sends the link, valid until expires_ms (Unix milliseconds), and answers
  // whom it went to as one text; empty when it sent nothing. The link is
  // a credential: it may reach the recipients and nothing else.
  virtual std::string SetupLinkIssued(const Context& ctx, std::string_view sub_id, std::string_view link,
                                      int64_t expires_ms) = 0;
};

}  // namespace quarnel::hosting
