// The enrolment's storage on a real, migrated database: the authority's
// PEM texts, the key sealed.
#include "enroll/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sealed.h"
#include "store/store.h"
#include "testing/engine_db.h"

namespace quarnel::enroll {
namespace {

// ReopenStore changes the sealing key while the data stays, so one test can write under one key
// and read under another.
class AuthorityDbTest : public quarnel::testing::StoreDbTest {};

TEST_F(AuthorityDbTest, AuthorityKeyIsSealedAndAForeignKeyIsAnError) {
  sealed::Key key = sealed::Key::FromBytes(std::string(32, '\x07'));
  ReopenStore(&key);
  // Before any save, a load must succeed with found false; a caller can thus tell absence from
  // failure.
  Result<StoredCA> empty = EnrollmentStore(*st_).LoadCA(ctx_);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_FALSE(empty->found);

  ASSERT_TRUE(EnrollmentStore(*st_).SaveCA(ctx_, "CERT PEM", "KEY PEM").ok());
  Result<StoredCA> loaded = EnrollmentStore(*st_).LoadCA(ctx_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_TRUE(loaded->found);
  EXPECT_EQ(loaded->CertPEM, "CERT PEM");
  EXPECT_EQ(loaded->KeyPEM, "KEY PEM");
  // Read by plain SQL, past the store's unsealing, to see the bytes as they are kept.
  std::vector<std::string> stored = Column("SELECT sval FROM settings WHERE skey = 'ca_key_pem'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].find("KEY PEM"), std::string::npos) << "the key is never stored in the clear";

  sealed::Key other = sealed::Key::FromBytes(std::string(32, '\x08'));
  ReopenStore(&other);
  EXPECT_FALSE(EnrollmentStore(*st_).LoadCA(ctx_).ok()) << "a key that does not open is an error, not absence";
  // The store was given a pointer to a local key, so it is reopened without one before that key
  // goes out of scope.
  ReopenStore(nullptr);
}

}  // namespace
}  // namespace quarnel::enroll
