/*
 * Turns the console's group requests into GroupStore calls and the results into JSON. Update and
 * Delete first load the group named in the path, answer 404 when that fails, and hand the loaded
 * group on to the store. Create and Update send write failures through writeGroupErr, so that a
 * taken name gets a 409 in the console's words.
 */
#include "fleet/groups_api.h"

#include "base/strings.h"
#include "dovrin-db-clients/errors.h"
#include "fleet/groups_store.h"
#include "panel/reply.h"
#include "store/store.h"

namespace quarnel::fleet {

namespace {

using panel::Caller;

// The body of both create and update. A color left out stays empty, so a PATCH that gives only a
// name also clears the group's colour.
struct GroupRequest {
  std::string name;
  std::string color;
};
template <class F>
void JsonFields(F& f, GroupRequest& r) {
  f("name", r.name);
  f("color", r.color);
}

struct GroupsReply {
  std::vector<fleet::Group> groups;
};
template <class F>
void JsonFields(F& f, GroupsReply& r) {
  f("groups", r.groups);
}

struct GroupReply {
  fleet::Group group;
};
template <class F>
void JsonFields(F& f, GroupReply& r) {
  f("group", r.group);
}

// A write's failure: a taken name in the console's words, the rest by kind.
void writeGroupErr(http::ResponseWriter& w, const http::Request& r, const Error& err) {
  if (Is(err, dovrindb::ErrUniqueViolation)) return panel::writeErr(w, 409, "a group with that name already exists");
  panel::writeStoreErr(w, r, err);
}

}  // namespace

std::vector<panel::Route> GroupsAPI::Routes() {
  return {
      {"GET /api/groups", [this](auto& w, auto& r, const Caller&) { List(w, r); }},
      {"POST /api/groups", [this](auto& w, auto& r, const Caller& c) { Create(w, r, c); }},
      {"PATCH /api/groups/{id}", [this](auto& w, auto& r, const Caller& c) { Update(w, r, c); }},
      {"DELETE /api/groups/{id}", [this](auto& w, auto& r, const Caller& c) { Delete(w, r, c); }},
  };
}

void GroupsAPI::List(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<fleet::Group>> groups = fleet::GroupStore(store_).ListGroups(r.Ctx());
  if (!groups.ok()) return panel::writeStoreErr(w, r, groups.error());
  panel::writeJSON(w, GroupsReply{*groups});
}

void GroupsAPI::Create(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  GroupRequest req;
  // A true result means the body could not be read and the error reply is already written, so the
  // handler just returns.
  if (panel::readJSON(w, r, req)) return;
  // Tested on the trimmed name, so "  " is refused; the request's own text goes to the store,
  // which trims it again.
  if (TrimSpace(req.name).empty()) return panel::writeErr(w, 400, "group name is required");
  // The clock gives milliseconds and the column holds seconds: 1700000123999 is stored as
  // 1700000123.
  Result<fleet::Group> group = fleet::GroupStore(store_).CreateGroup(r.Ctx(), req.name, req.color,
                                                                     time_.NowMillis() / 1000, caller.user.Username);
  if (!group.ok()) return writeGroupErr(w, r, group.error());
  panel::writeJSON(w, GroupReply{*group});
}

void GroupsAPI::Update(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  Result<fleet::Group> current = fleet::GroupStore(store_).GroupByID(r.Ctx(), r.PathValue("id"));
  if (!current.ok()) return panel::writeErr(w, 404, "no such group");
  GroupRequest req;
  if (panel::readJSON(w, r, req)) return;
  if (TrimSpace(req.name).empty()) return panel::writeErr(w, 400, "group name is required");
  // current carries the revision read above, so a write by somebody else in between makes the
  // store refuse this one.
  if (Error err = fleet::GroupStore(store_).UpdateGroup(r.Ctx(), req.name, req.color, caller.user.Username, *current)) {
    return writeGroupErr(w, r, err);
  }
  // UpdateGroup returns only an Error, so the row is read again for the reply. GroupByID does not
  // count nodes: the reply's count is 0 even for a group that has some.
  Result<fleet::Group> group = fleet::GroupStore(store_).GroupByID(r.Ctx(), current->ID);
  if (!group.ok()) return panel::writeStoreErr(w, r, group.error());
  panel::writeJSON(w, GroupReply{*group});
}

void GroupsAPI::Delete(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  Result<fleet::Group> current = fleet::GroupStore(store_).GroupByID(r.Ctx(), r.PathValue("id"));
  if (!current.ok()) return panel::writeErr(w, 404, "no such group");
  // A deletion cannot clash on a name, so its errors go straight to writeStoreErr.
  if (Error err = fleet::GroupStore(store_).DeleteGroup(r.Ctx(), caller.user.Username, *current)) {
    return panel::writeStoreErr(w, r, err);
  }
  panel::writeJSON(w, panel::OkReply{});
}

}  // namespace quarnel::fleet
