#include "dovrin-db-server/sql/schema.h"

namespace quarnel::dovrindb_server {

const std::vector<ColumnMeta>& SystemColumns(bool retention) {
  static const std::vector<ColumnMeta> rows = {
      {"xid", ColumnType::kText}, {"x_rev", ColumnType::kInt}, {"x_deleted", ColumnType::kBool}};
  static const std::vector<ColumnMeta> ts = {{"entity", ColumnType::kText},
                                             {"ts", ColumnType::kInt},
                                             {"x_epoch", ColumnType::kInt},
                                             {"x_seq", ColumnType::kInt}};
  return retention ? ts : rows;
}

// Names are validated identifiers, so prefixing and quoting cannot change
// what the SQLite text does; the prefixes keep user tables apart from ours.
std::string SqliteTable(const std::string& table) { return "\"u_" + table + "\""; }
std::string SqliteColumn(const std::string& column) { return "\"c_" + column + "\""; }
// ':' is never part of a validated name, so neither a table's name nor
// another table's index can spell this one.
std::string OwnIndexName(const std::string& table, const std::string& role) { return "ix:" + table + ":" + role; }

const char* SqliteType(ColumnType t) {
  switch (t) {
    case ColumnType::kText:
      return "TEXT";
    case ColumnType::kInt:
    case ColumnType::kBool:
      return "INTEGER";
    case ColumnType::kFloat64:
      return "REAL";
    case ColumnType::kBytes:
      return "BLOB";
  }
  return "TEXT";
}

TypeOid Oid(ColumnType t) {
  switch (t) {
    case ColumnType::kText:
      return TypeOid::kText;
    case ColumnType::kInt:
      return TypeOid::kInt8;
    case ColumnType::kFloat64:
      return TypeOid::kFloat8;
    case ColumnType::kBytes:
      return TypeOid::kBytea;
    case ColumnType::kBool:
      return TypeOid::kBool;
  }
  return TypeOid::kText;
}

std::optional<ResolvedColumn> Resolve(const TableMeta& t, const std::string& column) {
  for (const ColumnMeta& c : SystemColumns(t.retention)) {
    if (c.name == column) return ResolvedColumn{c.name, c.type, true};
  }
  for (const ColumnMeta& c : t.columns) {
    if (c.name == column) return ResolvedColumn{SqliteColumn(c.name), c.type, false};
  }
  return std::nullopt;
}

}  // namespace quarnel::dovrindb_server
