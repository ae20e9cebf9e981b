// The embedded installer application: every path that is not an API route.
#include <algorithm>
#include <cstring>

#include "base/embed.h"
#include "http/serve_content.h"
#include "setup/setup.h"
#include "webui/webui.h"

namespace quarnel::setup {

void Server::serveUI(http::ResponseWriter& w, const http::Request& r) const {
  const embed::Tree& tree = embedded::setup_ui();
  if (tree.empty()) return http::ErrorText(w, 500, "installer UI is not built into this binary");

  std::string_view path = r.Path();
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const embed::File* file = path.empty() ? nullptr : tree.Find(path);
  if (file == nullptr) file = tree.Find("index.html");
  if (file == nullptr) return http::ErrorText(w, 500, "installer UI is not built into this binary");
  // The page is revalidated on every load so that a rebuilt engine is seen at
  // once; its assets stay no-store like every other wizard reply.
  if (file->path == "index.html") w.Header().Set("Cache-Control", "no-cache");

  const std::string_view data = file->data;
  http::ServeContent(w, r, embed::ContentType(file->path), static_cast<int64_t>(data.size()),
                     [data](int64_t offset, char* buf, size_t n) -> Result<size_t> {
                       if (offset < 0 || static_cast<size_t>(offset) >= data.size()) return size_t{0};
                       size_t take = std::min(n, data.size() - static_cast<size_t>(offset));
                       std::memcpy(buf, data.data() + offset, take);
                       return take;
                     });
}

}  // namespace quarnel::setup
