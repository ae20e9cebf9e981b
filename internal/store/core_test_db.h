// The name the console-user and secrets tests know the engine's migrated
// test database by (testing/engine_db.h).
#pragma once

#include "dovrin-db-clients/literal.h"
#include "testing/engine_db.h"

namespace quarnel::store {

using CoreDbTest = quarnel::testing::EngineDbTest;

}  // namespace quarnel::store
