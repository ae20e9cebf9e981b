// Schema revisions and the server's revision journal (Conn::Migrate,
// Conn::SchemaRevision). A Migration is a plain value; a list of them is
// built once at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::dovrindb {

struct Migration {
  int64_t Revision = 0;            // above 0; applied in ascending order
  std::string Script;              // recorded in the journal; not blank
  std::vector<std::string> Stmts;  // each exactly one statement
  // On a database that already has tables, record without running.
  bool Baseline = false;
  // A data step, run instead of statements; it may run again after a
  // failure to record it, so it must tolerate that.
  std::function<Error(const Context&, Conn&)> Data;
};

// SHA-256 of the statements joined with "\n", as 64 lower-case hex digits.
std::string hash(const Migration& m);

inline const Error ErrMigrationUnnamed = Error::New("dovrindb: migration needs a positive revision and a script name");

}  // namespace quarnel::dovrindb
