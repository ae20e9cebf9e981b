// The extension storage on a real dovrin-db with the fixture's fake clock
// and a sealing key of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/sealed.h"
#include "dovrin-db-clients/literal.h"
#include "marketplace/store.h"
#include "testing/engine_db.h"

namespace quarnel::marketplace {

class ExtensionStoreTest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    if (HasFatalFailure()) return;
    ReopenStore(&key_);
    store_ = std::make_unique<ExtensionStore>(*st_);
  }
  void TearDown() override {
    store_.reset();
    StoreDbTest::TearDown();
  }

  // Events of a type, as their data texts, in the order written.
  std::vector<std::string> EventData(const std::string& type) {
    return Column("SELECT data FROM events WHERE event_type = " + dovrindb::Lit(type));
  }
  int64_t Events(const std::string& type) {
    return Count("SELECT count(*) FROM events WHERE event_type = " + dovrindb::Lit(type));
  }

  sealed::Key key_ = sealed::Key::FromBytes(std::string(32, '\x11'));
  std::unique_ptr<ExtensionStore> store_;
};

}  // namespace quarnel::marketplace
