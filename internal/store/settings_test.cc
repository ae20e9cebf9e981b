#include "store/settings.h"
#include "dovrin-db-clients/literal.h"

#include <sys/stat.h>

#include <filesystem>

#include "store/conn_ops.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::store {
namespace {

class SettingsTest : public quarnel::testing::EngineDbTest {
 protected:
  std::string RawValue(const std::string& key) {
    auto v = Column("SELECT sval FROM settings WHERE skey = " + dovrindb::Lit(key));
    EXPECT_EQ(v.size(), 1u) << key;
    return v.empty() ? std::string() : v[0];
  }
  sealed::Key key_ = sealed::Key::FromBytes(std::string(32, '\x07'));
};

TEST_F(SettingsTest, RoundTripsAwkwardText) {
  struct Case {
    std::string key, value;
  } cases[] = {
      {"public_url", "http://127.0.0.1:8090"},
      {"email.tpl.it's", "{\"subject\":\"it's ''done''\"}"},
      {"odd'key''", "back\\slash\nnew line"},
      {"unicode", "grüße — ✓"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(setSetting(ctx_, conn(), c.key, c.value).ok()) << c.key;
    auto got = getSetting(ctx_, conn(), c.key);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(got->found) << c.key;
    EXPECT_EQ(got->value, c.value) << c.key;
  }
}

TEST_F(SettingsTest, UpsertKeepsOneRowWithTheLaterValue) {
  ASSERT_TRUE(setSetting(ctx_, conn(), "log_level", "info").ok());
  ASSERT_TRUE(setSetting(ctx_, conn(), "log_level", "debug").ok());
  EXPECT_EQ(Count("SELECT count(*) FROM settings WHERE skey = 'log_level'"), 1);
  EXPECT_EQ(getSetting(ctx_, conn(), "log_level")->value, "debug");
}

TEST_F(SettingsTest, MissingEmptyAndNullAreTold) {
  ASSERT_TRUE(setSetting(ctx_, conn(), "sentry_dsn", "").ok());
  ASSERT_TRUE(conn().Exec(ctx_, "INSERT INTO settings (skey) VALUES ('environment')").ok());

  auto missing = getSetting(ctx_, conn(), "system_domain");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->found);
  auto empty = getSetting(ctx_, conn(), "sentry_dsn");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->found);
  EXPECT_EQ(empty->value, "");
  auto null = getSetting(ctx_, conn(), "environment");
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->found);
  EXPECT_EQ(null->value, "");
}

TEST_F(SettingsTest, FailedReadIsAnErrorNotAMissingKey) {
  ASSERT_TRUE(setSetting(ctx_, conn(), "session_secret", "c2VjcmV0", &key_).ok());
  ASSERT_TRUE(conn().Exec(ctx_, "DROP TABLE settings").ok());
  auto got = getSetting(ctx_, conn(), "session_secret", &key_);
  EXPECT_FALSE(got.ok());
}

TEST_F(SettingsTest, SecretsAreSealedInTheTable) {
  for (const char* key : {"session_secret", "ca_key_pem", "server_key_pem", "bootstrap_hmac_key"}) {
    std::string plain = std::string("-----BEGIN PRIVATE KEY----- of ") + key;
    ASSERT_TRUE(setSetting(ctx_, conn(), key, plain, &key_).ok()) << key;
    std::string raw = RawValue(key);
    EXPECT_TRUE(sealed::IsSealed(raw)) << key;
    EXPECT_EQ(raw.find("PRIVATE"), std::string::npos) << key;
    auto got = getSetting(ctx_, conn(), key, &key_);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->value, plain);
  }
  // Ordinary settings stay readable as they are, whatever they look like.
  ASSERT_TRUE(setSetting(ctx_, conn(), "public_url", "sealed:v1:not-really", &key_).ok());
  EXPECT_EQ(RawValue("public_url"), "sealed:v1:not-really");
  EXPECT_EQ(getSetting(ctx_, conn(), "public_url", &key_)->value, "sealed:v1:not-really");
}

TEST_F(SettingsTest, StoreSealsWithTheKeyStartUpGaveIt) {
  Store unsealed(conn(), {SystemTime()});
  EXPECT_TRUE(Is(SetSetting(unsealed, ctx_, "session_secret", "s3cret"), ErrNoSealingKey));
  Store store(conn(), {SystemTime(), &key_});
  ASSERT_TRUE(SetSetting(store, ctx_, "session_secret", "s3cret").ok());
  EXPECT_TRUE(sealed::IsSealed(RawValue("session_secret")));
  auto got = GetSetting(store, ctx_, "session_secret");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->value, "s3cret");
}

TEST_F(SettingsTest, LegacyClearSecretStillReads) {
  ASSERT_TRUE(conn().Exec(ctx_, "INSERT INTO settings (skey, sval) VALUES ('bootstrap_hmac_key', 'abcd')").ok());
  for (const sealed::Key* k : std::vector<const sealed::Key*>{&key_, nullptr}) {
    auto got = getSetting(ctx_, conn(), "bootstrap_hmac_key", k);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->value, "abcd");
  }
}

TEST_F(SettingsTest, SecretWithoutTheRightKeyIsAnError) {
  ASSERT_TRUE(setSetting(ctx_, conn(), "session_secret", "s3cret", &key_).ok());
  sealed::Key other = sealed::Key::FromBytes(std::string(32, '\x08'));

  auto wrong = getSetting(ctx_, conn(), "session_secret", &other);
  EXPECT_TRUE(Is(wrong.error(), sealed::ErrUnseal)) << wrong.error().message();
  auto none = getSetting(ctx_, conn(), "session_secret");
  EXPECT_TRUE(Is(none.error(), ErrNoSealingKey)) << none.error().message();

  // A sealed value copied under another secret's name does not open there.
  ASSERT_TRUE(conn()
                  .Exec(ctx_, "INSERT INTO settings (skey, sval) VALUES ('ca_key_pem', " +
                                  dovrindb::Lit(RawValue("session_secret")) + ")")
                  .ok());
  EXPECT_TRUE(Is(getSetting(ctx_, conn(), "ca_key_pem", &key_).error(), sealed::ErrUnseal));
}

TEST_F(SettingsTest, NoKeyRefusesToWriteASecretInTheClear) {
  Error e = setSetting(ctx_, conn(), "server_key_pem", "private", nullptr);
  EXPECT_TRUE(Is(e, ErrNoSealingKey)) << e.message();
  EXPECT_EQ(Count("SELECT count(*) FROM settings"), 0);
  // Clearing holds nothing to protect.
  EXPECT_TRUE(setSetting(ctx_, conn(), "server_key_pem", "", nullptr).ok());
  EXPECT_EQ(RawValue("server_key_pem"), "");
}

TEST(SealingKeyTest, KeyFileLivesBesideTheConfigurationAndIsKept) {
  auto dir = std::filesystem::temp_directory_path() / ("sealing-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string config = (dir / "quarnel-engine.json").string();
  EXPECT_EQ(SealingKeyPath(config), config + ".secret-key");

  auto first = LoadSealingKey(config);
  ASSERT_TRUE(first.ok()) << first.error().message();
  struct stat st {};
  ASSERT_EQ(stat(SealingKeyPath(config).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto sealed_text = first->Seal("value", "session_secret");
  ASSERT_TRUE(sealed_text.ok());
  auto second = LoadSealingKey(config);
  ASSERT_TRUE(second.ok());
  auto opened = second->Open(*sealed_text, "session_secret");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, "value");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarnel::store
