/*
 * Serves the jobs console's HTTP routes by turning requests into calls on the scheduler or on a
 * JobStore made for that call, and answering in JSON. Routes() binds patterns to the handlers;
 * bodies are read into small structs whose fields the JsonFields templates name, and replies are
 * described the same way. The scheduler says which jobs and settings exist, while the store keeps
 * configuration and operations. A settings change is therefore checked against the scheduler's
 * settings before it is written, and a run is accepted by the store before the scheduler is woken.
 */
#include "jobs/console_api.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/headers.h"
#include "jobs/store.h"
#include "panel/reply.h"
#include "store/errors.h"

namespace quarnel::jobs {

namespace {

using panel::Caller;

struct UpdateRequest {
  bool enabled = false;
  // Optional so that a missing interval is told apart from a sent one; updateJob refuses it with
  // the same 400 as an interval out of range.
  std::optional<int64_t> interval_sec;
  // Kept as raw JSON texts, since the type each one must have is known only once the job's
  // settings are at hand.
  std::optional<std::map<std::string, json::Raw>> params;
};
template <class F>
void JsonFields(F& f, UpdateRequest& r) {
  f("enabled", r.enabled);
  f("interval_sec", r.interval_sec);
  f("params", r.params);
}

struct RunRequest {
  std::string request_id;
};
template <class F>
void JsonFields(F& f, RunRequest& r) {
  f("request_id", r.request_id);
}

struct DecisionRequest {
  // Passed to the store as sent; a revision that is no longer current comes back as
  // ErrOperationChanged and is answered with 409.
  int64_t expected_revision = 0;
  std::string reason;
};
template <class F>
void JsonFields(F& f, DecisionRequest& r) {
  f("expected_revision", r.expected_revision);
  f("reason", r.reason);
}

struct JobsReply {
  std::vector<View> jobs;
};
template <class F>
void JsonFields(F& f, JobsReply& r) {
  f("jobs", r.jobs);
}

struct OperationReply {
  jobs::JobOperation operation;
};
template <class F>
void JsonFields(F& f, OperationReply& r) {
  f("operation", r.operation);
}

struct OperationsReply {
  std::vector<jobs::JobOperation> operations;
};
template <class F>
void JsonFields(F& f, OperationsReply& r) {
  f("operations", r.operations);
}

// An invalid argument 400, a request id reused for another change 409,
// anything else 502.
void writeOperationErr(http::ResponseWriter& w, const http::Request& r, const Error& err) {
  if (Is(err, store::ErrInvalidPlanSpec)) return panel::writeErr(w, 400, err.message());
  if (Is(err, store::ErrRequestIDReused)) return panel::writeErr(w, 409, err.message());
  panel::writeBadGateway(w, r, err);
}

// A read the route answers with a fixed text; the cause goes to the log.
void writeReadErr(http::ResponseWriter& w, const http::Request& r, const Error& err, std::string_view text) {
  log::Error("request failed", {{"method", r.Method()}, {"path", r.Path()}, {"err", err}});
  panel::writeErr(w, 502, text);
}

// A double as the whole number it equals, when it equals one inside int64;
// casting any other double would be undefined.
std::optional<int64_t> wholeNumber(double d) {
  // 1200.0 equals its truncation and goes on; 7.5 truncates to 7 and is refused.
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  // 2^63 is exact as a double; every whole double below it converts.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Decimal or exponent notation, as a number's text or a trimmed string.
std::optional<double> parseFloat(std::string_view s) {
  // std::from_chars takes a leading minus but no plus, so one plus is dropped here: "+300" reads
  // as 300.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be used up, so "12x" is refused. "inf" and "nan" do parse here;
  // wholeNumber turns them down afterwards.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

// Answers with one of two messages: a value that is no number at all is "not whole", while a
// number with a fraction, past int64 or outside the setting's limits gets the text that names the
// range.
Error validateInt(const Setting& s, const json::Value& v, nlohmann::json& out) {
  const Error not_whole = Errorf("%s must be a whole number", s.Label);
  std::optional<double> d;
  if (v.kind() == json::Kind::kNumber) d = parseFloat(v.text());
  if (v.kind() == json::Kind::kString) d = parseFloat(TrimSpace(v.text()));
  if (!d) return not_whole;
  std::optional<int64_t> n = wholeNumber(*d);
  // Max is a limit only when it is above Min; Min is always one. The empty n is tested first, as
  // the comparisons read it.
  if (!n || *n < s.Min || (s.Min<s.Max&& * n> s.Max)) {
    return Errorf("%s must be a whole number between %d and %d", s.Label, s.Min, s.Max);
  }
  out = *n;
  return Error();
}

// A type other than "bool" and "int" is handled as text. Booleans and texts must have the matching
// JSON kind; only integers may also come as a string.
Error validateParam(const Setting& s, const json::Value& v, nlohmann::json& out) {
  if (s.Type == "bool") {
    if (v.kind() != json::Kind::kBool) return Errorf("%s must be true or false", s.Label);
    out = v.boolean();
    return Error();
  }
  if (s.Type == "int") return validateInt(s, v, out);
  if (v.kind() != json::Kind::kString) return Errorf("%s must be text", s.Label);
  out = std::string(TrimSpace(v.text()));
  return Error();
}

}  // namespace

// Keys are visited in map order, so with several bad params the error is for the first by key, not
// by place in the body. One error drops the whole result, including members already cleaned.
Result<std::map<std::string, nlohmann::json>> validateJobParams(const std::vector<Setting>& settings,
                                                                const std::map<std::string, json::Raw>& params) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& param : params) {
    const std::string& key = param.first;
    auto s = std::find_if(settings.begin(), settings.end(), [&](const Setting& x) { return x.Key == key; });
    if (s == settings.end()) return Errorf("%s is not a setting of this job", key);
    Result<json::Value> v = json::Parse(param.second.text);
    if (!v.ok()) return v.error();  // a member of a body that parsed parses
    if (Error err = validateParam(*s, *v, out[key])) return err;
  }
  return out;
}

// The handlers capture this, so the JobsAPI must outlive the routes. Cancel and resolve share
// decideOperation and differ only in its last argument.
std::vector<panel::Route> JobsAPI::Routes() {
  return {
      {"GET /api/jobs", [this](auto& w, auto& r, const Caller&) { listJobs(w, r); }},
      {"PATCH /api/jobs/{key}", [this](auto& w, auto& r, const Caller& c) { updateJob(w, r, c); }},
      {"POST /api/jobs/{key}/run", [this](auto& w, auto& r, const Caller& c) { runJob(w, r, c); }},
      {"GET /api/jobs/{key}/operations", [this](auto& w, auto& r, const Caller&) { listJobOperations(w, r); }},
      {"GET /api/jobs/{key}/operations/{id}", [this](auto& w, auto& r, const Caller&) { getJobOperation(w, r); }},
      {"POST /api/jobs/{key}/operations/{id}/cancel",
       [this](auto& w, auto& r, const Caller& c) { decideOperation(w, r, c, false); }},
      {"POST /api/jobs/{key}/operations/{id}/resolve",
       [this](auto& w, auto& r, const Caller& c) { decideOperation(w, r, c, true); }},
  };
}

void JobsAPI::listJobs(http::ResponseWriter& w, http::Request& r) {
  if (scheduler_ == nullptr) return panel::writeErr(w, 503, "scheduler unavailable");
  Result<std::vector<View>> views = scheduler_->List(r.Ctx());
  if (!views.ok()) return panel::writeBadGateway(w, r, views.error());
  panel::writeJSON(w, JobsReply{std::move(*views)});
}

// Existence, body, interval and params are all checked before the first write, so a 400 or 404
// from here leaves the stored job as it was.
void JobsAPI::updateJob(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  const std::string key(r.PathValue("key"));
  if (!has(key)) return panel::writeErr(w, 404, "no such job");
  UpdateRequest req;
  // A true result means the body could not be used and the reply, such as 400 for broken JSON, is
  // already written.
  if (panel::readJSON(w, r, req)) return;
  // Both values are always written: a body without "enabled" disables.
  if (!req.interval_sec || *req.interval_sec < 1 || *req.interval_sec > jobs::kMaxJobIntervalSec) {
    // 9223372036 seconds are 9223372036000000000 ns, which int64 still holds (its largest is
    // 9223372036854775807); one second more would not fit.
    return panel::writeErr(w, 400, "interval must be between 1 and 9223372036 seconds");
  }
  Result<std::map<std::string, nlohmann::json>> params =
      validateJobParams(scheduler_->Settings(key), req.params.value_or(std::map<std::string, json::Raw>{}));
  if (!params.ok()) return panel::writeErr(w, 400, params.error().message());
  const std::string& actor = caller.user.Username;
  if (Error err = jobs::JobStore(store_).UpdateJobConfig(r.Ctx(), key, req.enabled, *req.interval_sec, actor)) {
    return panel::writeBadGateway(w, r, err);
  }
  // The flag and interval stay written when the params fail.
  if (!params->empty()) {
    if (Error err = jobs::JobStore(store_).UpdateJobParams(r.Ctx(), key, *params, actor)) return panel::writeBadGateway(w, r, err);
  }
  panel::writeJSON(w, panel::OkReply{});
}

void JobsAPI::runJob(http::ResponseWriter& w, http::Request& r, const Caller& caller) {
  const std::string key(r.PathValue("key"));
  if (!has(key)) return panel::writeErr(w, 404, "no such job");
  RunRequest req;
  if (panel::readJSON(w, r, req)) return;
  // The request id makes a retry harmless: the same id from the same user for the same job gives
  // back the first operation, again with 202.
  Result<jobs::JobOperation> op = jobs::JobStore(store_).AcceptJobOperation(r.Ctx(), key, req.request_id, caller.user.Username);
  if (!op.ok()) {
    if (Is(op.error(), jobs::ErrTooManyPendingOperations)) return panel::writeErr(w, 429, op.error().message());
    return writeOperationErr(w, r, op.error());
  }
  // Woken only after the operation is stored, so there is something to find. scheduler_ cannot be
  // null here, because has() was true.
  scheduler_->Wake(key);
  w.Header().Set("Cache-Control", "no-store");
  // The key is escaped because it becomes a path segment. The ID must be read before op is moved
  // into the reply below.
  w.Header().Set("Location", "/api/jobs/" + http::PathEscape(key) + "/operations/" + op->ID);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(202);
  panel::writeJSON(w, OperationReply{std::move(*op)});
}

void JobsAPI::listJobOperations(http::ResponseWriter& w, http::Request& r) {
  const std::string key(r.PathValue("key"));
  // Set ahead of the checks so that error replies carry it too.
  w.Header().Set("Cache-Control", "no-store");
  if (!has(key)) return panel::writeErr(w, 404, "no such job");
  Result<std::vector<jobs::JobOperation>> ops = jobs::JobStore(store_).ListJobOperations(r.Ctx(), key);
  if (!ops.ok()) return writeReadErr(w, r, ops.error(), "could not read operations");
  panel::writeJSON(w, OperationsReply{std::move(*ops)});
}

void JobsAPI::getJobOperation(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  Result<jobs::JobOperation> op = jobs::JobStore(store_).JobOperationByID(r.Ctx(), r.PathValue("id"));
  if (!op.ok()) {
    if (Is(op.error(), jobs::ErrJobOperationNotFound)) return panel::writeErr(w, 404, "no such operation");
    return writeReadErr(w, r, op.error(), "could not read operation");
  }
  // The lookup goes by id alone, so the job in the path is compared here. An operation of another
  // job gets the same 404 as one that does not exist.
  if (op->Job != r.PathValue("key")) return panel::writeErr(w, 404, "no such operation");
  panel::writeJSON(w, OperationReply{std::move(*op)});
}

// Does not ask has(), so decisions work without a scheduler; the store receives both key and id
// and reports an operation it cannot find.
void JobsAPI::decideOperation(http::ResponseWriter& w, http::Request& r, const Caller& caller, bool resolve) {
  w.Header().Set("Cache-Control", "no-store");
  DecisionRequest req;
  if (panel::readJSON(w, r, req)) return;
  const std::string key(r.PathValue("key"));
  const std::string id(r.PathValue("id"));
  const std::string& actor = caller.user.Username;
  Result<jobs::JobOperation> op =
      resolve ? jobs::JobStore(store_).ResolveJobOperation(r.Ctx(), key, id, req.expected_revision, actor, req.reason)
              : jobs::JobStore(store_).CancelJobOperation(r.Ctx(), key, id, req.expected_revision, actor, req.reason);
  if (!op.ok()) {
    // These two are picked out first because writeOperationErr would answer them with 502.
    if (Is(op.error(), jobs::ErrOperationChanged)) return panel::writeErr(w, 409, op.error().message());
    if (Is(op.error(), jobs::ErrJobOperationNotFound)) return panel::writeErr(w, 404, op.error().message());
    return writeOperationErr(w, r, op.error());
  }
  panel::writeJSON(w, OperationReply{std::move(*op)});
}

}  // namespace quarnel::jobs
