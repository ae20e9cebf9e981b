// Owning handles of libpq's objects, one deleter each, for every user of
// libpq in the tree. Stateless.
#pragma once

#include <libpq-fe.h>

#include <memory>

namespace quarnel::dovrindb {

struct PGconnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PGresultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PGconnPtr = std::unique_ptr<PGconn, PGconnFree>;
using PGresultPtr = std::unique_ptr<PGresult, PGresultFree>;

}  // namespace quarnel::dovrindb
