/*
 * Builds the text of an event's INSERT and supplies the parts of the race retry. evInsert executes
 * nothing: a writer puts its text into the batch that carries the change, and AppendEvent runs it
 * alone. lostRace sorts the errors worth another try, and racePause spreads the tries out.
 */
#include "store/events.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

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
    // One such value drops the whole object, not just its key.
    if (!encodable(v)) return "{}";
    obj[k] = v;
  }
  return json::Encode(obj);
}

std::string evInsert(const EventSpec& e, const TimeSource& clock) {
  // A caller's key makes a replay of the same event fail on the unique key; the random one lets
  // equal events be written twice.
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

std::chrono::milliseconds racePause(std::chrono::milliseconds pause, int lost) {
  // With a pause of 2 ms the third loss shifts by 2: full is 8, and the result 4 to 8. From the
  // fifth loss on, full stays at 32.
  const int64_t full = pause.count() << std::clamp(lost - 1, 0, 4);
  if (full <= 0) return std::chrono::milliseconds(0);
  uint32_t r = 0;
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r));
  // The + 1 keeps full itself reachable and the divisor above zero: when full is 1, half is 0 and
  // the result is 1.
  const int64_t half = full / 2;
  return std::chrono::milliseconds(full - half + static_cast<int64_t>(r % static_cast<uint64_t>(half + 1)));
}

Error AppendEvent(Store& st, const Context& ctx, const EventSpec& e) {
  return st.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Exec(ctx, evInsert(e, st.Time())); });
}

}  // namespace quarnel::store
