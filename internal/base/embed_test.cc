/*
 * Checks lookup by path and content typing for files compiled into the binary. The tree comes from
 * an accessor declared here and defined elsewhere; a folder's own name has to find nothing, just
 * like an absent file.
 */
#include "base/embed.h"

#include <gtest/gtest.h>

namespace quarnel::embedded {
const embed::Tree& testtree();
}

namespace quarnel::embed {
namespace {

TEST(Embed, FilesOfTheFolderAreCompiledIn) {
  const Tree& tree = embedded::testtree();
  ASSERT_EQ(tree.files().size(), 2u);
  const File* index = tree.Find("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->data, "<!doctype html><title>t</title>\n");
  const File* js = tree.Find("assets/app.js");
  ASSERT_NE(js, nullptr);
  EXPECT_EQ(js->data, "console.log(\"a&b\");\n");
  EXPECT_EQ(tree.Find("assets"), nullptr);
  EXPECT_EQ(tree.Find("missing.txt"), nullptr);
}

TEST(Embed, ContentTypes) {
  // An upper-case extension has to match like a lower-case one. The dot in dir.d/file belongs to
  // the folder, so that path takes the default type.
  struct Case {
    std::string_view path, type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/App.JS", "text/javascript; charset=utf-8"},
      {"a/b.css", "text/css; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"font.woff2", "font/woff2"},
      {"m.wasm", "application/wasm"},
      {"noext", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentType(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace quarnel::embed
