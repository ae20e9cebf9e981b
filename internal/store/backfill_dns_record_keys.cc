// Revision 100: the DNS ledger's rows from before dns_record_keys each get
// their key (zone id, name and type joined by "|", name and type normalised
// as an add normalises them). Of rows that share a key the oldest keeps it
// (the earliest created, then the first in the table's order); the others
// stay without one, and an add still finds them by their columns.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/data_steps.h"

namespace quarnel::store {

namespace {

// Statements per batch: a large ledger is keyed in several.
constexpr size_t kKeysPerBatch = 256;

std::string recordKeyOf(const dovrindb::Row& r) {
  return Format("%s|%s|%s", cellText(r[1]), utf8::AsciiLower(TrimSpace(cellText(r[2]))),
                utf8::AsciiUpper(cellText(r[3])));
}

}  // namespace

Result<int64_t> BackfillDNSRecordKeys(const Context& ctx, dovrindb::Conn& conn) {
  return onConn(conn, [&](dovrindb::Conn& c) -> Result<int64_t> {
    auto keys = c.Query(ctx, "SELECT rec_key, record_id FROM dns_record_keys");
    if (!keys.ok()) return keys.error();
    std::set<std::string> taken, keyed;
    for (const auto& row : keys->Rows) {
      if (row.size() < 2) continue;
      taken.insert(cellText(row[0]));
      keyed.insert(cellText(row[1]));
    }
    auto records = c.Query(ctx, "SELECT record_id, zone_id, name, rtype, created FROM dns_records");
    if (!records.ok()) return records.error();
    std::vector<const dovrindb::Row*> rows;
    for (const auto& row : records->Rows) {
      if (row.size() >= 5) rows.push_back(&row);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const dovrindb::Row* a, const dovrindb::Row* b) {
      return dovrindb::AsInt64((*a)[4]) < dovrindb::AsInt64((*b)[4]);
    });
    std::vector<std::string> batch;
    int64_t added = 0;
    auto flush = [&]() -> Error {
      if (batch.empty()) return Error();
      Error err = c.Atomic(ctx, batch);
      batch.clear();
      return err;
    };
    for (const dovrindb::Row* row : rows) {
      const std::string id = cellText((*row)[0]);
      if (keyed.count(id)) continue;
      const std::string key = recordKeyOf(*row);
      if (!taken.insert(key).second) continue;
      batch.push_back(Format("INSERT INTO dns_record_keys (rec_key, record_id) VALUES (%s,%s)", dovrindb::Lit(key),
                             dovrindb::Lit(id)));
      ++added;
      if (batch.size() == kKeysPerBatch) {
        if (Error err = flush()) return err;
      }
    }
    if (Error err = flush()) return err;
    return added;
  });
}

}  // namespace quarnel::store
