#include "base/sealed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/random.h"

namespace quarnel::sealed {
namespace {

TEST(Sealed, RoundTripBindsTheContext) {
  Key key = Key::FromBytes(std::string(32, 'k'));
  Result<std::string> s = key.Seal("-----BEGIN EC PRIVATE KEY-----", "ca_key_pem");
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(IsSealed(*s));
  EXPECT_EQ(s->find("BEGIN"), std::string::npos);
  EXPECT_EQ(*key.Open(*s, "ca_key_pem"), "-----BEGIN EC PRIVATE KEY-----");
  EXPECT_NE(*s, *key.Seal("-----BEGIN EC PRIVATE KEY-----", "ca_key_pem"));  // fresh nonce
  EXPECT_TRUE(Is(key.Open(*s, "server_key_pem").error(), ErrUnseal));
  EXPECT_TRUE(Is(Key::FromBytes(std::string(32, 'x')).Open(*s, "ca_key_pem").error(), ErrUnseal));
  std::string tampered = *s;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(Is(key.Open(tampered, "ca_key_pem").error(), ErrUnseal));
  EXPECT_TRUE(Is(key.Open(std::string(kPrefix) + "!!", "ca_key_pem").error(), ErrUnseal));
  // A clear value from before sealing existed reads as it is.
  EXPECT_EQ(*key.Open("legacy-secret", "session_secret"), "legacy-secret");
  EXPECT_EQ(*key.Open(*key.Seal("", "x"), "x"), "");
}

TEST(Sealed, KeyFileIsCreatedOnceWith0600AndNeverReplaced) {
  char dir_template[] = "/tmp/sealedXXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string path = std::string(dir_template) + "/secret.key";
  Result<Key> first = Key::LoadOrCreate(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<std::string> sealed = first->Seal("v", "k");
  Result<Key> second = Key::LoadOrCreate(path);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second->Open(*sealed, "k"), "v");

  // A damaged key file is an error, not a reason to make a new key.
  std::ofstream(path, std::ios::trunc) << "short";
  EXPECT_FALSE(Key::LoadOrCreate(path).ok());
  unlink(path.c_str());
  rmdir(dir_template);
}

}  // namespace
}  // namespace quarnel::sealed
