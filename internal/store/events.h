// The writing side of the events table, and the rule every store writer
// follows: read rows with their xid and x_rev, guard each update and delete
// with " WHERE xid=%s AND x_rev=%d", send the change and its event row as one
// Atomic batch, and treat a lost race (lostRace) by retrying from the read
// (retryRaces), by reporting no claim, or by a conflict error of its own.
// Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time_source.h"

namespace quarnel::store {

class Store;

// What a writer records about one change; writers usually start from a
// constant that fixes Type and Aggregate.
struct EventSpec {
  std::string Type;
  std::string Aggregate;
  std::string AggregateID;
  std::string Actor;
  std::string OrgID;                           // empty: none (the aggregate id for "organization")
  std::string DedupeKey;                       // empty: a random "r:" key, so the event is unique
  std::map<std::string, nlohmann::json> Data;  // empty: "{}"
};

// The INSERT of one events row: version 1, producer "engine", occurred_at
// from `clock`. Never fails; data that JSON cannot carry is written as "{}".
std::string evInsert(const EventSpec& e, const TimeSource& clock);

// The compact JSON object of the event's data, keys in byte order; "{}" when
// there is none or it cannot be encoded.
std::string eventData(const std::map<std::string, nlohmann::json>& data);

// Whether a batch lost to a concurrent writer: a guarded row moved on
// (ErrCASPrecondition) or a unique key, the event's dedupe key included,
// was taken (ErrUniqueViolation).
bool lostRace(const Error& err);

inline const Error ErrTooManyRaces =
    Error::New("store: reservation lost too many concurrent races", ErrorKind::kConflict);

constexpr int kRaceTries = 8;

// Appends one event row on its own, at the store's "now".
Error AppendEvent(Store& st, const Context& ctx, const EventSpec& e);

namespace detail {
inline const Error& raceError(const Error& e) { return e; }
template <typename T>
Error raceError(const Result<T>& r) {
  return r.error();
}
}  // namespace detail

// Runs one try of a guarded write (a function returning Error or Result<T>,
// which reads afresh each time) until it does not lose a race, at most
// kRaceTries times; the last loss becomes ErrTooManyRaces.
template <typename Attempt>
auto retryRaces(Attempt&& attempt) -> std::invoke_result_t<Attempt&> {
  for (int i = 0; i < kRaceTries; ++i) {
    auto r = attempt();
    if (!lostRace(detail::raceError(r))) return r;
  }
  return ErrTooManyRaces;
}

// The wait of a paced retry after its `lost`-th lost race (1 or more): at
// random between half and all of `pause`, doubled for each earlier loss up
// to 16 times it, so that writers fenced on one row stop colliding in
// lockstep. Zero when `pause` is.
std::chrono::milliseconds racePause(std::chrono::milliseconds pause, int lost);

// As retryRaces, waiting racePause on `clock` before each try after a lost
// one (a store passes its Time() and RacePause()); a context that ends
// during a wait ends the retry with its error.
template <typename Attempt>
auto retryRacesPaced(const TimeSource& clock, std::chrono::milliseconds pause, const Context& ctx, Attempt&& attempt)
    -> std::invoke_result_t<Attempt&> {
  for (int i = 0; i < kRaceTries; ++i) {
    if (i > 0 && pause.count() > 0) {
      if (Error err = clock.Sleep(ctx, racePause(pause, i))) return err;
    }
    auto r = attempt();
    if (!lostRace(detail::raceError(r))) return r;
  }
  return ErrTooManyRaces;
}

}  // namespace quarnel::store
