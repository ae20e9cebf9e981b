// The node command queue (table `node_commands`): one-shot commands the
// engine hands a node's agent, from queuing through claim and result to a
// final status. The operations are methods of Store (store.h); every step is
// one guarded atomic batch with its event. Waking the node's long polls is
// the caller's business (commands::Notifier). Plain records; safe from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time_source.h"

namespace quarnel::store {

struct NodeCommand {
  std::string ID;  // the row's xid
  int64_t Rev = 0;
  std::string CommandID;  // "cmd_" + 16 hex
  std::string Node;
  std::string Action;
  int64_t PID = 0;
  std::string Signal;
  std::string PName;
  std::string Status;  // "pending", "delivered", "succeeded", "failed", "canceled", "timed_out"
  std::string RequestedBy;
  int64_t RequestedAt = 0;  // Unix milliseconds
  int64_t DeliveredAt = 0;
  int64_t CompletedAt = 0;
  std::string Result;
  std::string Spec;  // JSON text for the verbs that take one

  bool Terminal() const {
    return Status == "succeeded" || Status == "failed" || Status == "canceled" || Status == "timed_out";
  }
};

template <class F>
void JsonFields(F& f, NodeCommand& c) {
  f("id", c.CommandID);
  f("node", c.Node);
  f("action", c.Action);
  f("pid", c.PID, json::kOmitEmpty);
  f("signal", c.Signal, json::kOmitEmpty);
  f("pname", c.PName, json::kOmitEmpty);
  f("status", c.Status);
  f("requested_by", c.RequestedBy, json::kOmitEmpty);
  f("requested_at", c.RequestedAt);
  f("delivered_at", c.DeliveredAt, json::kOmitEmpty);
  f("completed_at", c.CompletedAt, json::kOmitEmpty);
  f("result", c.Result, json::kOmitEmpty);
  f("spec", c.Spec, json::kOmitEmpty);
}

// A node's most recent commands, newest first, and how many it has.
struct CommandPage {
  std::vector<NodeCommand> Commands;
  int64_t Total = 0;
};

// How many commands a sweep timed out, and the failure that ended it early.
struct SweepResult {
  int64_t TimedOut = 0;
  Error Err;
};

inline constexpr int kMaxPendingCommands = 32;

inline const Error ErrTooManyPendingCommands =
    Error::New("store: node has too many pending commands", ErrorKind::kUnavailable);
inline const Error ErrNoSuchCommand = Error::New("store: no such command", ErrorKind::kNotFound);
// The class of "store: node lifecycle kept racing command claims for <name>".
inline const Error ErrLifecycleRaced =
    Error::New("store: node lifecycle kept racing command claims", ErrorKind::kConflict);

// The two statements that cancel a command as read (guarded update, then
// its "command.canceled" event); touch no database.
std::vector<std::string> cancelCommandStmts(std::string_view actor, std::string_view reason, const NodeCommand& cmd,
                                            const TimeSource& time);

// 16 lower-case hex characters: the first 8 bytes of the SHA-256 of the
// configuration without surrounding white space.
std::string ConfigHash(std::string_view config);

}  // namespace quarnel::store
