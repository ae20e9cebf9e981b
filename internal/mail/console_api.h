// The console's e-mail routes: the default provider (read, set, try) and
// the templates (list, override, reset, test-send). Built once at start-up
// over the mail service (none: the template routes answer 503), the mail
// settings, the installed extensions and the extension host; stateless, so
// any request thread may use it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "exthost/invoker.h"
#include "mail/service.h"
#include "mail/store.h"
#include "marketplace/store.h"
#include "panel/route_group.h"

namespace quarnel::mail {

class MailConsoleAPI : public panel::RouteGroup {
 public:
  // mail and invoke may be null (not available).
  MailConsoleAPI(const Service* mail, store::Store& st, marketplace::ExtensionStore& extensions,
                 exthost::Invoker* invoke)
      : mail_(mail), settings_(st), extensions_(extensions), invoke_(invoke) {}
  std::string_view Name() const override { return "mail"; }
  std::vector<panel::Route> Routes() override;

 private:
  void emailDefault(http::ResponseWriter& w, http::Request& r);
  void setEmailDefault(http::ResponseWriter& w, http::Request& r);
  void emailTest(http::ResponseWriter& w, http::Request& r);
  void emailTemplates(http::ResponseWriter& w, http::Request& r);
  void setEmailTemplate(http::ResponseWriter& w, http::Request& r);
  void resetEmailTemplate(http::ResponseWriter& w, http::Request& r);
  void testEmailTemplate(http::ResponseWriter& w, http::Request& r);

  const Service* mail_;
  MailStore settings_;
  marketplace::ExtensionStore& extensions_;
  exthost::Invoker* invoke_;
};

// Whether the installed, enabled extension `ext_id` implements `contract`
// (as its main contract or a further one); false when none such is
// installed or its manifest does not read.
Result<bool> extImplements(const Context& ctx, marketplace::ExtensionStore& extensions, std::string_view ext_id,
                           std::string_view contract);

// The value of each of the template's fields for a test send (empty for a
// field without a sample); "link" is the portal link.
Values sampleValues(const Template& t, std::string_view portal_link);

}  // namespace quarnel::mail
