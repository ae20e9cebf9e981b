// What a background job is to the scheduler: the Job interface, the two
// optional interfaces a job may add, and the records the console shows of
// it (its settings and its view). Jobs are built once at start-up and owned
// by the Scheduler; Run is called from one job loop at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace quarnel::jobs {

// One execution's result: a one-line summary for the console, and an error
// that marks the execution failed.
struct Outcome {
  std::string summary;
  Error err;
};

class Job {
 public:
  virtual ~Job() = default;
  // Between scheduled runs while the job has no row yet.
  virtual std::chrono::nanoseconds DefaultInterval() const = 0;
  virtual std::string Description() const = 0;
  // Stable and unique; also the key of the job's row.
  virtual std::string Key() const = 0;
  virtual std::string Name() const = 0;
  virtual Outcome Run(const Context& ctx) = 0;
};

// One configurable parameter of a job, as the console shows it.
struct Setting {
  std::string Key;
  std::string Label;
  std::string Type;  // "int", "bool"; anything else is text
  json::Raw Default;
  std::string Help;
  int64_t Min = 0;
  int64_t Max = 0;
};

template <class F>
void JsonFields(F& f, Setting& s) {
  f("key", s.Key);
  f("label", s.Label);
  f("type", s.Type);
  f("default", s.Default, json::kOmitEmpty);
  f("help", s.Help, json::kOmitEmpty);
  f("min", s.Min, json::kOmitEmpty);
  f("max", s.Max, json::kOmitEmpty);
}

// A job with parameters of its own.
class Configurable {
 public:
  virtual ~Configurable() = default;
  virtual std::vector<Setting> Settings() const = 0;
};

// A job that may simply run again after an execution stopped reporting;
// every other job's interrupted execution waits for an operator.
class Rerunnable {
 public:
  virtual ~Rerunnable() = default;
  virtual bool RerunAfterInterruption() const = 0;
};

// "rerun" when the job is Rerunnable and says so, else "attention".
std::string StalePolicy(const Job& job);

// The setting the scheduler adds to every job, read by the history
// retention job.
Setting HistoryKeepDays();

// One integer parameter of a job's params text (a JSON object): a number
// truncated, a string trimmed and parsed in base 10; `fallback` when the
// text is not an object, the key is missing, the value is of another kind,
// or the number does not fit a signed 64-bit integer.
int64_t ParamInt(std::string_view params, std::string_view key, int64_t fallback);

}  // namespace quarnel::jobs
