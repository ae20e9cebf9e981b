/*
 * Checks the two embedded web applications with the same three tests, run once per entry in kApps.
 * They look for fixed markup in index.html, follow its src and href values into the tree, and then
 * count the tree's files from the other side, so both a missing asset and a stray one fail.
 */
#include "webui/webui.h"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace quarnel {
namespace {

struct App {
  const char* name;
  // A function pointer, so the tree is fetched when a test runs and not while kApps is
  // initialized.
  const embed::Tree& (*tree)();
  const char* title;
};

const App kApps[] = {
    {"setup", &embedded::setup_ui, "<title>Quarnel installer</title>"},
    {"console", &embedded::console_ui, "<title>Quarnel</title>"},
};

std::vector<std::string> References(std::string_view html) {
  static const std::regex ref(R"re((?:src|href)="([^"]+)")re");
  std::vector<std::string> out;
  // The iterator needs std::string iterators, and this copy must outlive the loop because the
  // matches point into it.
  std::string s(html);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), ref); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const App& app, std::ostream* os) { *os << app.name; }

class EmbeddedApp : public ::testing::TestWithParam<App> {};

TEST_P(EmbeddedApp, PageShellNamesItsTitleAndRoot) {
  const embed::File* index = GetParam().tree().Find("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->data.find(GetParam().title), std::string_view::npos);
  EXPECT_NE(index->data.find(R"(<div id="root"></div>)"), std::string_view::npos);
  EXPECT_NE(index->data.find(R"(type="module")"), std::string_view::npos);
}

TEST_P(EmbeddedApp, EveryReferencedAssetIsEmbeddedUnderAssets) {
  const embed::Tree& tree = GetParam().tree();
  const embed::File* index = tree.Find("index.html");
  ASSERT_NE(index, nullptr);
  std::vector<std::string> refs = References(index->data);
  ASSERT_EQ(refs.size(), 2u) << "one script and one style sheet";
  for (const std::string& ref : refs) {
    ASSERT_EQ(ref.rfind("/assets/", 0), 0u) << ref;
    // Tree paths have no leading slash: "/assets/a.js" is looked up as "assets/a.js".
    const embed::File* f = tree.Find(std::string_view(ref).substr(1));
    ASSERT_NE(f, nullptr) << ref << " is referenced but not embedded";
    EXPECT_FALSE(f->data.empty()) << ref;
  }
}

TEST_P(EmbeddedApp, AssetsAreOneScriptAndOneStyleSheet) {
  int scripts = 0, sheets = 0, other = 0;
  for (const embed::File& f : GetParam().tree().files()) {
    if (f.path == "index.html") continue;
    bool asset = f.path.rfind("assets/", 0) == 0;
    if (asset && f.path.ends_with(".js")) ++scripts;
    else if (asset && f.path.ends_with(".css")) ++sheets;
    else ++other;
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(sheets, 1);
  // Anything besides index.html that isn't a .js or .css file under assets/ lands here, source
  // maps included.
  EXPECT_EQ(other, 0);
}

// The name becomes the test's suffix, as in "/setup", so each must be unique and made of
// characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(webui, EmbeddedApp, ::testing::ValuesIn(kApps),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarnel
