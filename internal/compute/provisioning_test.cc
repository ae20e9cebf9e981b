// What provisioning writes and reads without a provider: the cloud-init
// user data of a new server, and the managed server a "servers" reply
// names.
#include "compute/provisioning.h"

#include <gtest/gtest.h>

#include "enroll/install_script.h"

namespace quarnel::compute {
namespace {

// The command passes through three layers of quoting. BootstrapCommand quotes the URL for the
// inner script, quotes that script again for sh -c, and cloudInitUserData then writes the whole as
// one YAML double-quoted string. Each line break of the script therefore has to appear as \n and
// each double quote as \", or the runcmd entry would spill over onto further lines.
TEST(CloudInitUserData, TheWholeBootstrapCommandStandsOnTheFourthLine) {
  // The apostrophe in the URL is quoted once per shell layer, which gives the long run of quotes
  // after "it" in the expected text. The non-ASCII letter must come through as its own bytes, and
  // the trailing slash must not be doubled before "bootstrap".
  const std::string command = enroll::BootstrapCommand("https://cp.example/it's/\u00e9/", "HANDLE");
  const std::string want =
      "#cloud-config\n"
      "package_update: false\n"
      "runcmd:\n"
      R"golden(  - [ sh, -c, "sh -c 'set -eu\ndownload() { n=1; while :; do if curl -fsSL --connect-timeout 10 )golden"
      R"golden(--max-time 120 -o \"$2\" \"$1\"; then return 0; fi; if [ \"$n\" -ge 5 ]; then return 1; fi; )golden"
      R"golden(n=$((n + 1)); sleep 2; done; }\nf=\"$(mktemp)\"\ntrap '\"'\"'rm -f \"$f\"'\"'\"' EXIT HUP INT )golden"
      R"golden(TERM\ndownload '\"'\"'https://cp.example/it'\"'\"'\"'\"'\"'\"'\"'\"'s/)golden"
      "\u00e9"
      R"golden(/bootstrap/node/HANDLE'\"'\"' \"$f\"\nsh \"$f\"\n'" ])golden"
      "\n";
  EXPECT_EQ(cloudInitUserData(command), want);
}

// Tab and carriage return have short escapes and the backslash is doubled, while other control
// characters, 0x7f among them, become \x and two hex digits.
TEST(CloudInitUserData, ControlCharactersAreEscaped) {
  EXPECT_EQ(cloudInitUserData("a\tb\\c\x01\x7f\r"),
            "#cloud-config\npackage_update: false\nruncmd:\n  - [ sh, -c, \"a\\tb\\\\c\\x01\\x7f\\r\" ]\n");
}

// A missing name is a successful answer with Found false. An unusable reply has to be an error
// instead, since a caller that took it for "not there" could buy the server a second time.
TEST(ServerByName, OneManagedServerOfThatNameIgnoringCase) {
  struct Case {
    std::string label, reply, name;
    std::string error;  // empty: no error
    FoundServer want;
  } cases[] = {
      {"case beyond ASCII and blanks",
       R"({"servers":[{"provider_ref":"srv-0","name":"other"},)"
       R"({"provider_ref":"srv-1","name":" \u00e4rger ","location":"fsn1","node_id":"n1"}]})",
       "\u00c4RGER", "", FoundServer{"srv-1", "fsn1", "n1", true}},
      {"none of that name", R"({"servers":[{"provider_ref":"srv-0","name":"other"}]})", "web", "", FoundServer{}},
      {"an empty inventory", R"({"servers":[]})", "web", "", FoundServer{}},
      {"two that differ in case",
       R"({"servers":[{"provider_ref":"srv-1","name":"Web"},{"provider_ref":"srv-2","name":"web"}]})", "web",
       "provider: ambiguous inventory match", FoundServer{}},
      {"one without provider_ref", R"({"servers":[{"provider_ref":"","name":"web"}]})", "web",
       "provider: ambiguous inventory match", FoundServer{}},
      {"servers null", R"({"servers":null})", "web", "provider: inventory is unavailable or incomplete", FoundServer{}},
      {"no servers", R"({})", "web", "provider: inventory is unavailable or incomplete", FoundServer{}},
      {"an error beside servers", R"({"servers":[],"error":"rate limited"})", "web",
       "provider: inventory is unavailable or incomplete", FoundServer{}},
      {"no JSON", "<html>", "web", "provider: inventory is unavailable or incomplete", FoundServer{}},
  };
  for (const Case& c : cases) {
    Result<FoundServer> got = serverByName(c.reply, c.name);
    // A failed result holds no FoundServer, so an error case ends here after its message is
    // compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.label;
      EXPECT_EQ(got.error().message(), c.error) << c.label;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().message();
    EXPECT_EQ(got->Found, c.want.Found) << c.label;
    EXPECT_EQ(got->ProviderRef, c.want.ProviderRef) << c.label;
    EXPECT_EQ(got->Location, c.want.Location) << c.label;
    EXPECT_EQ(got->NodeID, c.want.NodeID) << c.label;
  }
}

}  // namespace
}  // namespace quarnel::compute
