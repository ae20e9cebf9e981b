// The engine–agent contract as plain records: what each side of the control
// API writes and reads, in wire key order. Both programs use these, so a key
// renamed on one side is renamed on the other. Only internal/base below.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace quarnel::controlapi {

// One line of the agent's log ring.
struct LogLine {
  int64_t Ts = 0;  // Unix milliseconds
  std::string Msg;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

template <class F>
void JsonFields(F& f, LogLine& l) {
  f("ts", l.Ts);
  f("msg", l.Msg);
}

// A node's resource figures at one moment: what a report carries and a
// metric point keeps. Their keys stand flat in the record that holds them.
struct Usage {
  int64_t CPUPct = 0;
  int64_t MemUsed = 0;
  int64_t MemTotal = 0;
  int64_t DiskUsed = 0;
  int64_t DiskTotal = 0;
  int64_t NetIn = 0;
  int64_t NetOut = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

template <class F>
void JsonFields(F& f, Usage& u) {
  f("cpu_pct", u.CPUPct);
  f("mem_used", u.MemUsed);
  f("mem_total", u.MemTotal);
  f("disk_used", u.DiskUsed);
  f("disk_total", u.DiskTotal);
  f("net_in", u.NetIn);
  f("net_out", u.NetOut);
}

// POST /agent/report. The snapshot travels as it was written; the engine
// stores it whole and reads only its processes.
struct Report {
  std::string AgentVersion;
  std::string OS;
  std::string Hostname;
  controlapi::Usage Usage;
  json::Raw Snapshot;
  std::vector<LogLine> Logs;  // omitted when empty
};

template <class F>
void JsonFields(F& f, Report& r) {
  f("agent_version", r.AgentVersion);
  f("os", r.OS);
  f("hostname", r.Hostname);
  JsonFields(f, r.Usage);
  f("snapshot", r.Snapshot);
  f("logs", r.Logs, json::kOmitEmpty);
}

struct ReportReply {
  bool OK = true;
  int64_t DesiredGeneration = 0;
};

template <class F>
void JsonFields(F& f, ReportReply& r) {
  f("ok", r.OK);
  f("desired_generation", r.DesiredGeneration);
}

// GET /agent/config.
struct ReportingConfig {
  std::string SentryDSN;
  std::string Environment;
  std::vector<std::string> ControlURLs;
};

template <class F>
void JsonFields(F& f, ReportingConfig& c) {
  f("sentry_dsn", c.SentryDSN);
  f("environment", c.Environment);
  f("control_urls", c.ControlURLs);
}

// A command handed out by the long poll; all six keys are always present.
struct Command {
  std::string ID;
  std::string Action;
  int64_t PID = 0;
  std::string Signal;
  std::string PName;
  json::Raw Spec;  // empty writes null
};

template <class F>
void JsonFields(F& f, Command& c) {
  f("id", c.ID);
  f("action", c.Action);
  f("pid", c.PID);
  f("signal", c.Signal);
  f("pname", c.PName);
  f("spec", c.Spec);
}

// What the agent posts as a command's result.
struct Result {
  bool OK = false;
  std::string Error;
  std::string Result;
};

template <class F>
void JsonFields(F& f, Result& r) {
  f("ok", r.OK);
  f("error", r.Error);
  f("result", r.Result);
}

// An extension bundle as the engine serves it.
struct Bundle {
  std::string ExtID;
  std::string Digest;
  std::string Signature;
  std::string WASMBase64;
};

template <class F>
void JsonFields(F& f, Bundle& b) {
  f("ext_id", b.ExtID);
  f("digest", b.Digest);
  f("signature", b.Signature);
  f("wasm_b64", b.WASMBase64);
}

// GET /agent/desired: the releases a node should hold.
struct Resource {
  std::string RType;
  std::string RKey;
  json::Raw Spec;
  std::string Ensure;  // omitted when empty
};

template <class F>
void JsonFields(F& f, Resource& r) {
  f("rtype", r.RType);
  f("rkey", r.RKey);
  f("spec", r.Spec);
  f("ensure", r.Ensure, json::kOmitEmpty);
}

struct Release {
  std::string Owner;
  int64_t Generation = 0;
  std::string Ensure;
  std::vector<Resource> Resources;
};

template <class F>
void JsonFields(F& f, Release& r) {
  f("owner", r.Owner);
  f("generation", r.Generation);
  f("ensure", r.Ensure);
  f("resources", r.Resources);
}

struct Desired {
  int64_t MaxGeneration = 0;
  std::vector<Release> Releases;
};

template <class F>
void JsonFields(F& f, Desired& d) {
  f("max_generation", d.MaxGeneration);
  f("releases", d.Releases);
}

// POST /agent/status: how each release went.
struct StepStatus {
  std::string RType;
  std::string RKey;
  std::string Outcome;
  std::string Message;  // omitted when empty
  friend bool operator==(const StepStatus&, const StepStatus&) = default;
};

template <class F>
void JsonFields(F& f, StepStatus& s) {
  f("rtype", s.RType);
  f("rkey", s.RKey);
  f("outcome", s.Outcome);
  f("message", s.Message, json::kOmitEmpty);
}

struct ReleaseReport {
  std::string Owner;
  int64_t Generation = 0;
  std::string Outcome;
  int Step = 0;
  std::string Message;            // omitted when empty
  std::vector<StepStatus> Steps;  // omitted when empty
};

template <class F>
void JsonFields(F& f, ReleaseReport& r) {
  f("owner", r.Owner);
  f("generation", r.Generation);
  f("outcome", r.Outcome);
  f("step", r.Step);
  f("message", r.Message, json::kOmitEmpty);
  f("steps", r.Steps, json::kOmitEmpty);
}

struct Status {
  std::vector<ReleaseReport> Releases;
};

template <class F>
void JsonFields(F& f, Status& s) {
  f("releases", s.Releases);
}

struct StatusReply {
  int64_t Applied = 0;
  int64_t Skipped = 0;
};

template <class F>
void JsonFields(F& f, StatusReply& s) {
  f("applied", s.Applied);
  f("skipped", s.Skipped);
}

// The seal of a migration's data archive: POST /agent/transfers/{id}/complete
// sends it, GET /agent/transfers/{id}/manifest answers it.
struct TransferManifest {
  std::string SHA256;  // lower-case hex, 64 characters
  int64_t Size = 0;    // bytes
};

template <class F>
void JsonFields(F& f, TransferManifest& m) {
  f("sha256", m.SHA256);
  f("size", m.Size);
}

}  // namespace quarnel::controlapi
