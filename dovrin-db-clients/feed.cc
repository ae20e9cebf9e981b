/*
 * Opens a change feed on a table and pulls its rows in batches. OpenFeed settles the mode, epoch
 * and columns once and builds the select list; Next puts that list and the current cursor into a
 * new statement each time and moves the cursor to the last row it read. The cursor column must
 * therefore stay last in the list.
 */
#include "dovrin-db-clients/feed.h"

#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "dovrin-db-clients/show.h"

namespace quarnel::dovrindb {

Result<Feed> Conn::OpenFeed(const Context& ctx, std::string_view table, int64_t epoch, int64_t cursor,
                            std::optional<std::vector<std::string>> columns) {
  if (Error err = ValidIdent("table", table)) return err;
  Feed f;
  f.Table = std::string(table);
  f.Epoch = epoch;
  f.cursor_ = cursor;
  f.conn_ = this;
  auto sync = Sync(ctx, table);
  if (!sync.ok()) {
    // A rows table is an expected answer here and picks the mode; other errors end the open.
    if (!Is(sync.error(), ErrRowsTableFeed)) return sync.error();
    f.Mode = "rows";
  } else if (!sync->On) {
    return Errorf("dovrindb: %q has sync off — ALTER TABLE %s SET SYNC first", table, table);
  } else {
    f.Mode = "ts";
    // Epoch 0 takes the current one; a different nonzero epoch is refused, since a saved x_seq
    // counts only within its own epoch.
    if (epoch != 0 && epoch != sync->Epoch) {
      return Errorf("dovrindb: %q sync epoch is %d, cursor holds %d: %w", table, sync->Epoch, epoch, ErrCursorRefused);
    }
    f.Epoch = sync->Epoch;
  }
  // An empty list is kept as given; only a missing one loads the table's columns.
  if (columns) {
    f.Columns = std::move(*columns);
  } else {
    auto cols = Columns(ctx, table);
    if (!cols.ok()) return cols.error();
    f.Columns = std::move(*cols);
  }
  for (const std::string& c : f.Columns) {
    if (Error err = ValidIdent("column", c)) return err;
  }
  std::vector<std::string> sel;
  if (f.Mode == "ts") {
    sel = {"entity", "ts"};
    sel.insert(sel.end(), f.Columns.begin(), f.Columns.end());
    sel.push_back("x_seq");
  } else {
    sel = {"xid"};
    sel.insert(sel.end(), f.Columns.begin(), f.Columns.end());
    sel.push_back("x_deleted");
    sel.push_back("x_rev");
  }
  for (size_t i = 0; i < sel.size(); i++) f.sel_ += (i ? ", " : "") + sel[i];
  return f;
}

Result<std::vector<Row>> Feed::Next(const Context& ctx, int limit) {
  if (limit <= 0) limit = 500;
  std::string stmt = Mode == "ts" ? Format("SELECT %s FROM %s WHERE x_epoch = %d AND x_seq > %d LIMIT %d", sel_, Table,
                                           Epoch, cursor_, limit)
                                  : Format("SELECT %s FROM %s WHERE x_rev > %d LIMIT %d", sel_, Table, cursor_, limit);
  auto rs = conn_->query(ctx, stmt);
  if (!rs.ok()) return classify(rs.error());
  // Four commas, as in "xid, name, qty, x_deleted, x_rev", mean five cells; valid names hold no
  // comma.
  size_t want = size_t(std::count(sel_.begin(), sel_.end(), ',')) + 1;
  for (const Row& row : rs->Rows) {
    if (row.size() != want) return Errorf("dovrindb: feed row has %d cells, want %d", row.size(), want);
    cursor_ = AsInt64(row.back());
  }
  return std::move(rs->Rows);
}

}  // namespace quarnel::dovrindb
