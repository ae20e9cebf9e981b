// The embedded installer application: every path that is not an API route.
#include "http/embedded.h"
#include "setup/setup.h"
#include "webui/webui.h"

namespace quarnel::setup {

void Server::serveUI(http::ResponseWriter& w, const http::Request& r) const {
  // The page is revalidated on every load so that a rebuilt engine is seen at
  // once; its assets stay no-store like every other wizard reply.
  static const http::EmbeddedApp app(&embedded::setup_ui(),
                                     {.missing_message = "installer UI is not built into this binary"});
  app.Serve(w, r);
}

}  // namespace quarnel::setup
