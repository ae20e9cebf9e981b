/*
 * Asks the server about sync, durability, tables and columns with SHOW statements and turns the
 * cells of the answer into plain values. A table name is appended to the statement as it stands,
 * so ValidIdent checks it first. Errors from query pass through classify before they reach the
 * caller. Migrate relies on Tables to tell an empty database from one in use.
 */
#include "dovrin-db-clients/show.h"
#include "base/strings.h"

#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"

namespace quarnel::dovrindb {

namespace {

// The first cell of each row that is a text, in order.
std::vector<std::string> firstTexts(const ResultSet& rs) {
  std::vector<std::string> out;
  for (const Row& row : rs.Rows) {
    if (row.empty()) continue;
    // A NULL or non-text cell is passed over, not turned into an empty name.
    if (auto* s = std::get_if<std::string>(&row[0])) out.push_back(*s);
  }
  return out;
}

}  // namespace

Result<SyncState> Conn::Sync(const Context& ctx, std::string_view table) {
  if (Error err = ValidIdent("table", table)) return err;
  auto rs = query(ctx, "SHOW SYNC FROM " + std::string(table));
  if (!rs.ok()) return classify(rs.error());
  // The shape is checked before the cells are indexed; the four cells then fill SyncState by
  // position, so their order must match its fields.
  if (rs->Rows.size() != 1 || rs->Rows[0].size() < 4) return Errorf("dovrindb: bad SHOW SYNC answer for %q", table);
  const Row& r = rs->Rows[0];
  return SyncState{AsBool(r[0]), AsInt64(r[1]), AsInt64(r[2]), AsInt64(r[3])};
}

Result<std::string> Conn::Durability(const Context& ctx) {
  auto rs = query(ctx, "SHOW DURABILITY");
  if (!rs.ok()) return classify(rs.error());
  if (rs->Rows.empty() || rs->Rows[0].empty()) return ErrEmptyDurability;
  auto* s = std::get_if<std::string>(&rs->Rows[0][0]);
  // A first cell that is not text gives an empty string and no error; ErrEmptyDurability is kept
  // for an answer without a row or cell.
  return s ? std::string(TrimSpace(*s)) : std::string();
}

Result<std::vector<std::string>> Conn::Tables(const Context& ctx) {
  auto rs = query(ctx, "SHOW TABLES");
  if (!rs.ok()) return classify(rs.error());
  std::vector<std::string> out;
  for (std::string& name : firstTexts(*rs)) {
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

bool ownColumn(std::string_view name) {
  // The three names must match in full, the prefixes only at the start: "ts2" and "xray" are own
  // columns, "ts" and "x_ray" are not.
  return !name.empty() && name != "entity" && name != "ts" && name != "xid" && !name.starts_with("x_") &&
         !name.starts_with("_");
}

Result<std::vector<std::string>> Conn::Columns(const Context& ctx, std::string_view table) {
  if (Error err = ValidIdent("table", table)) return err;
  auto rs = query(ctx, "SHOW COLUMNS FROM " + std::string(table));
  if (!rs.ok()) return classify(rs.error());
  std::vector<std::string> out;
  for (std::string& name : firstTexts(*rs)) {
    if (ownColumn(name)) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace quarnel::dovrindb
