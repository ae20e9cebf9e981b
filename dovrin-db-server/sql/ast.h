// The statements of the dialect as the parser hands them to the executor.
// Names are already validated and lower-cased; values are literals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dovrin-db-server/sql/value.h"

namespace quarnel::dovrindb_server {

enum class CmpOp { kEq, kNe, kLt, kLe, kGt, kGe };

struct Condition {
  std::string column;
  CmpOp op = CmpOp::kEq;
  Value value;
};

struct Assignment {
  std::string column;
  Value value;
};

struct SelectItem {
  enum class Kind { kColumn, kCount, kMax };
  Kind kind = Kind::kColumn;
  std::string column;  // empty for count(*)
};

struct OrderKey {
  std::string column;
  bool desc = false;
  bool case_insensitive = false;  // ORDER BY c CASE INSENSITIVE: by the fold of UNIQUE ... CASE INSENSITIVE
};

struct SelectStmt {
  std::string table;
  std::vector<SelectItem> items;
  std::vector<Condition> where;
  std::vector<OrderKey> order_by;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
};

struct OnConflict {
  std::vector<std::string> columns;
  std::vector<Assignment> set;
};

struct InsertStmt {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  std::optional<OnConflict> on_conflict;
};

struct UpdateStmt {
  std::string table;
  std::vector<Assignment> set;
  std::vector<Condition> where;
};

struct DeleteStmt {
  std::string table;
  std::vector<Condition> where;
};

struct ColumnDef {
  std::string name;
  ColumnType type = ColumnType::kText;
};

struct UniqueDef {
  std::vector<std::string> columns;
  bool case_insensitive = false;
};

struct CreateTableStmt {
  std::string table;
  bool retention = false;  // CREATE TABLE ... WITH (RETENTION n d), else a rows table
  int64_t retention_days = 0;
  std::vector<ColumnDef> columns;
  std::vector<UniqueDef> uniques;
};

struct AddColumnStmt {
  std::string table;
  ColumnDef column;
};

// ALTER TABLE t ADD UNIQUE (...) [CASE INSENSITIVE]: refused while rows
// already break the rule.
struct AddUniqueStmt {
  std::string table;
  UniqueDef unique;
};

struct SetSyncStmt {
  std::string table;
  bool on = true;
};

struct DropTableStmt {
  std::string table;
};

struct ShowStmt {
  enum class What { kTables, kColumns, kSync, kDurability, kRevisions };
  What what = What::kTables;
  std::string table;
};

struct CreateDatabaseStmt {
  std::string name;
};

struct CreateUserStmt {
  std::string name;
  std::string password;
  std::optional<std::string> owns;  // DATABASE d OWNER
};

struct AlterUserStmt {
  std::string name;
  std::string password;
};

struct SetDurabilityStmt {
  std::string database;
  std::string durability;  // "strict" or "relaxed"
};

struct ListenStmt {
  std::string channel;
};

struct UnlistenStmt {
  std::string channel;  // empty: every channel (UNLISTEN *)
};

struct AtomicBegin {};
struct AtomicEnd {};
struct MigrationBegin {};
struct MigrationCommit {};

struct RecordRevisionStmt {
  int64_t revision = 0;
  std::string script;
  std::string hash;
};

// Operational statements for tests and operators, administrator only.
struct BumpEpochStmt {
  std::string table;
};
struct MarkRevisionDownStmt {
  int64_t revision = 0;
};
struct TerminateSessionsStmt {
  bool all_databases = false;
};

using Element =
    std::variant<SelectStmt, InsertStmt, UpdateStmt, DeleteStmt, CreateTableStmt, AddColumnStmt, AddUniqueStmt,
                 SetSyncStmt, DropTableStmt, ShowStmt, CreateDatabaseStmt, CreateUserStmt, AlterUserStmt,
                 SetDurabilityStmt, ListenStmt, UnlistenStmt, AtomicBegin, AtomicEnd, MigrationBegin, MigrationCommit,
                 RecordRevisionStmt, BumpEpochStmt, MarkRevisionDownStmt, TerminateSessionsStmt>;

}  // namespace quarnel::dovrindb_server
