// Notifications: Conn::Listen subscribes the wire connection to a channel,
// Conn::WaitNotification sleeps until one arrives. Notifications that arrive
// during a statement are kept by the connection for the next wait. Meant for
// a connection of one task (the event tail's own).
#pragma once

#include "base/error.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::dovrindb {

inline const Error ErrNoLiveConn =
    Error::New("dovrindb: WaitNotification needs a live connection", ErrorKind::kUnavailable);

}  // namespace quarnel::dovrindb
