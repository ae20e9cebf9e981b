// Resource executors and their dispatch: each resource type has one executor,
// an idempotent function from a step's raw JSON spec and its absent flag to
// an outcome. ExecutorTable maps types to executors; it is filled once at
// start-up and read-only afterwards, so lookups are safe from any thread.
// Executors run on the reconcile loop's task, one step at a time.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "agent/sys.h"
#include "base/error.h"

namespace quarnel::agent {

// What an executor reports for a step: "converged" or "failed", with a
// message.
struct Outcome {
  bool converged = false;
  std::string message;
  static Outcome Converged(std::string message = "") { return {true, std::move(message)}; }
  static Outcome Failed(std::string message) { return {false, std::move(message)}; }
  std::string_view text() const { return converged ? "converged" : "failed"; }
};

// A text or a command's output as a step message: trimmed, its last 300
// bytes. A prefix naming the failed action goes in front of the result and
// does not count.
std::string MessageTail(std::string_view text);

// An executor: the step's raw spec (a JSON object) and whether the step
// removes its resource. Whatever else it needs is bound at registration.
using Executor = std::function<Outcome(std::string_view spec, bool absent)>;

// What the agent's executors touch on the node.
struct ExecutorEnv {
  Sys sys;  // the fixed paths' root (unit files, /etc); a step's own paths are absolute as given
};

class ExecutorTable {
 public:
  // A second registration of the same type replaces the first.
  void Register(std::string rtype, Executor executor);
  // Null when no executor serves rtype.
  const Executor* Find(std::string_view rtype) const;

 private:
  std::map<std::string, Executor, std::less<>> executors_;
};

// Every resource type this agent serves, each bound to env. A type's
// executor registers itself here, in AgentExecutors (executors_table.cc).
ExecutorTable AgentExecutors(const ExecutorEnv& env);

// Checks the spec's version ("v" must be 1) and runs rtype's executor:
// "spec v%d not supported (want 1)" or "resource type <rtype> is not
// supported by this agent" otherwise.
Outcome dispatchResource(const ExecutorTable& table, std::string_view rtype, std::string_view spec, bool absent);

// Plans declare a folder before the steps that put things into it: nil when
// path is a directory, else "directory <path> is missing — the plan must
// declare it before this step" or "<path> is not a directory".
Error requireDir(const std::string& path);
// Creates path (mode 0755) when missing and its parent is declared.
Error mkdirUnderDeclared(const std::string& path);

// The "file" and "directory" executors. Every component of a step's path is
// resolved without following links; a link there fails the step.
Outcome applyFile(std::string_view spec, bool absent);
// applyFile, calling opened (a test's hook) once the file's folder is open.
Outcome applyFileWith(std::string_view spec, bool absent, const std::function<void()>& opened);
Outcome applyDirectory(std::string_view spec, bool absent);

}  // namespace quarnel::agent
