// What the server knows of one database's tables: kind, columns, unique
// rules and how each maps onto its SQLite table. Plain data, copied whole
// when a transaction changes the schema.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dovrin-db-server/engine.h"
#include "dovrin-db-server/sql/value.h"

namespace quarnel::dovrindb_server {

struct ColumnMeta {
  std::string name;
  ColumnType type = ColumnType::kText;
};

struct UniqueMeta {
  std::vector<std::string> columns;
  bool case_insensitive = false;
};

struct TableMeta {
  std::string name;
  bool retention = false;  // else a rows table
  int64_t retention_days = 0;
  std::vector<ColumnMeta> columns;  // the table's own columns, in declared order
  std::vector<UniqueMeta> uniques;
  int64_t created_rev = 0;  // the database's x_rev counter when this incarnation was created
  int64_t incarnation = 1;  // how often a table of this name was created
};

using Schema = std::map<std::string, TableMeta>;

// One column as a statement may name it: the table's own or a system column.
struct ResolvedColumn {
  std::string sql;  // the SQLite expression
  ColumnType type = ColumnType::kText;
  bool system = false;
};

std::optional<ResolvedColumn> Resolve(const TableMeta& t, const std::string& column);

// The system columns of each kind of table, in the order SHOW COLUMNS lists them.
const std::vector<ColumnMeta>& SystemColumns(bool retention);

std::string SqliteTable(const std::string& table);  // quoted
// The name of an index the server keeps for table (role "xid", "rev",
// "uq0", "ts", ...), unquoted; no user table's SQLite name can take it.
std::string OwnIndexName(const std::string& table, const std::string& role);
std::string SqliteColumn(const std::string& column);  // quoted
const char* SqliteType(ColumnType t);
TypeOid Oid(ColumnType t);

}  // namespace quarnel::dovrindb_server
