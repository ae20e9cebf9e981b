#include "store/events.h"

#include <cmath>

#include "base/json.h"
#include "base/random.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/literal.h"
#include "store/store.h"

namespace quarnel::store {

namespace {

// JSON has no NaN or infinity: such data cannot be encoded.
bool encodable(const nlohmann::json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& x : v) {
      if (!encodable(x)) return false;
    }
  }
  return true;
}

}  // namespace

std::string eventData(const std::map<std::string, nlohmann::json>& data) {
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [k, v] : data) {
    if (!encodable(v)) return "{}";
    obj[k] = v;
  }
  return json::Encode(obj);
}

std::string evInsert(const EventSpec& e, const TimeSource& clock) {
  std::string dedupe = e.DedupeKey.empty() ? "r:" + randHex(12) : e.DedupeKey;
  std::string org = e.OrgID;
  if (org.empty() && e.Aggregate == "organization") org = e.AggregateID;
  using dovrindb::Lit;
  return Format(
      "INSERT INTO events (event_type, event_version, occurred_at, producer, actor, aggregate, aggregate_id, "
      "dedupe_key, data, org_id) VALUES (%s,1,%d,%s,%s,%s,%s,%s,%s,%s)",
      Lit(e.Type), clock.NowMillis(), Lit("engine"), Lit(e.Actor), Lit(e.Aggregate), Lit(e.AggregateID), Lit(dedupe),
      Lit(eventData(e.Data)), Lit(org));
}

bool lostRace(const Error& err) {
  return Is(err, dovrindb::ErrCASPrecondition) || Is(err, dovrindb::ErrUniqueViolation);
}

Error AppendEvent(Store& st, const Context& ctx, const EventSpec& e) {
  return st.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Exec(ctx, evInsert(e, st.Time())); });
}

}  // namespace quarnel::store
