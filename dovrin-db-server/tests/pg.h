// libpq in the server's own tests: owning handles and a few short helpers.
#pragma once

#include <libpq-fe.h>
#include <poll.h>

#include <memory>
#include <string>

#include "dovrin-db-clients/pq.h"

namespace quarnel::dovrindb_server {

using PgConn = dovrindb::PGconnPtr;
using PgResult = dovrindb::PGresultPtr;

inline PgConn PgConnect(const std::string& uri) { return PgConn(PQconnectdb(uri.c_str())); }

inline PgResult PgExec(PGconn* c, const std::string& sql) { return PgResult(PQexec(c, sql.c_str())); }

inline bool PgOk(const PGresult* r) {
  auto s = PQresultStatus(r);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

// Error text of a failed result, empty when it succeeded.
inline std::string PgError(const PGresult* r) { return PgOk(r) ? "" : PQresultErrorMessage(r); }

// Waits up to 10 s for a notification; nullptr when none came.
inline PGnotify* PgWaitNotify(PGconn* c) {
  for (int i = 0; i < 100; i++) {
    PQconsumeInput(c);
    if (PGnotify* n = PQnotifies(c)) return n;
    pollfd p{PQsocket(c), POLLIN, 0};
    poll(&p, 1, 100);
  }
  return nullptr;
}

}  // namespace quarnel::dovrindb_server
