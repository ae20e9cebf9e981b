// The control Server with the data-transfer routes, a source and a target
// node, and migration rows written straight into the database: the relay's
// own tests and the agent's transfer tests stand on it. The derived SetUp
// sets opts_.TransferDir before the server starts.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "control/control_test_fixture.h"
#include "control/transfers.h"
#include "dovrin-db-clients/literal.h"

namespace quarnel::control {

// n bytes whose content depends on seed (and changes every 4 KiB), so chunks
// and archives of different seeds differ.
inline std::string TestBytes(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((seed + i * 7919 + (i >> 12)) % 251);
  return s;
}

// The names in a directory, sorted; none when it does not exist.
inline std::vector<std::string> NamesIn(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class TransfersFixture : public ControlTest {
 protected:
  void TearDown() override {
    ControlTest::TearDown();
    transfers_.reset();
  }

  void BeforeListen(Server& s) override {
    transfers_ = std::make_unique<Transfers>(s, clock_);
    transfers_->SetTestHooks(hooks_);
    ASSERT_FALSE(HandleTransfers(s, *transfers_));
  }

  // Starts the server with a source and a target node.
  void StartWithNodes() {
    StartServer();
    source_ = &NewAgent("source-1");
    target_ = &NewAgent("target-1");
  }

  // A migration row from source_ to target_ in `state`.
  void Migration(const std::string& id, const std::string& state, int64_t max_bytes) {
    const std::string detail = Format(R"({"source":{"node_id":%s},"target":{"node_id":%s},"max_bytes":%d})",
                                      json::Encode(source_->node.ID), json::Encode(target_->node.ID), max_bytes);
    ASSERT_FALSE(conn().Exec(
        ctx_, Format("INSERT INTO cloud_migrations (migration_id, sub_id, state, detail) VALUES (%s, %s, %s, %s)",
                     dovrindb::Lit(id), dovrindb::Lit("sub_" + id), dovrindb::Lit(state), dovrindb::Lit(detail))));
  }

  void SetState(const std::string& id, const std::string& state) {
    ASSERT_FALSE(conn().Exec(ctx_, Format("UPDATE cloud_migrations SET state=%s WHERE migration_id=%s",
                                          dovrindb::Lit(state), dovrindb::Lit(id))));
  }

  // artifact_hash and artifact_size as the seal recorded them.
  std::pair<std::string, int64_t> Seal(const std::string& id) {
    Result<dovrindb::ResultSet> rs = conn().Query(
        ctx_,
        Format("SELECT artifact_hash, artifact_size FROM cloud_migrations WHERE migration_id=%s", dovrindb::Lit(id)));
    if (!rs.ok() || rs->Rows.empty()) return {"<no row>", -1};
    const std::string* h = std::get_if<std::string>(&rs->Rows[0][0]);
    return {h ? *h : "", dovrindb::AsInt64(rs->Rows[0][1])};
  }

  TransferTestHooks hooks_;
  std::unique_ptr<Transfers> transfers_;
  Agent* source_ = nullptr;
  Agent* target_ = nullptr;
};

}  // namespace quarnel::control
