// Reply records shared by several console handlers.
#pragma once

#include "store/users.h"

namespace quarnel::panel {

struct OkReply {
  bool ok = true;
};
template <class F>
void JsonFields(F& f, OkReply& r) {
  f("ok", r.ok);
}

struct UserReply {
  store::User user;
};
template <class F>
void JsonFields(F& f, UserReply& r) {
  f("user", r.user);
}

}  // namespace quarnel::panel
