#include "panel/console_config.h"

#include <map>

#include "marketplace/manifest.h"
#include "panel/reply.h"
#include "panel/role.h"

namespace quarnel::panel {

namespace {

// The ranks go to the application so that its navigation ranks roles as the
// guards do; a role text missing from the list ranks as "default_rank".
struct ClientConfigReply {
  std::string sentry_dsn, environment, version;
  std::map<std::string, int> role_ranks;
  int default_rank = 0;
};
template <class F>
void JsonFields(F& f, ClientConfigReply& c) {
  f("sentry_dsn", c.sentry_dsn);
  f("environment", c.environment);
  f("version", c.version);
  f("role_ranks", c.role_ranks);
  f("default_rank", c.default_rank);
}

struct CategoriesReply {
  std::vector<marketplace::Category> categories;
};
template <class F>
void JsonFields(F& f, CategoriesReply& c) {
  f("categories", c.categories);
}

}  // namespace

std::vector<Route> ConsoleConfigAPI::Routes() {
  ClientConfigReply reply{config_.sentry_dsn, config_.environment, config_.version, {}, Rank(RoleOf(""))};
  for (std::string_view role : {"admin", "operator", "viewer", "customer"}) {
    reply.role_ranks[std::string(role)] = roleRank(role);
  }
  return {
      {"GET /api/client-config", [reply](auto& w, auto&, const Caller&) { writeJSON(w, reply); }},
      {"GET /api/marketplace/categories",
       [](auto& w, auto&, const Caller&) { writeJSON(w, CategoriesReply{marketplace::Categories()}); }},
  };
}

}  // namespace quarnel::panel
