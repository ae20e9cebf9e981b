// Managed nodes: the tables `nodes` and `node_ips`, the one-time enrolment
// token and the control-plane authority's two settings. The operations are
// methods of Store (store.h); every change is one atomic batch with its
// event row. Plain records and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/random.h"
#include "store/node_origins.h"

namespace quarnel::store {

// A node as every read returns it; Online and the group's name are worked
// out on the read, never stored.
struct Node {
  std::string ID;  // the row's xid
  int64_t Rev = 0;
  std::string Name;
  std::string Status;  // "pending", "enrolled" or "provision_rejected"
  std::string CertFP;
  int64_t CertExpires = 0;  // Unix seconds
  int64_t LastSeen = 0;     // Unix seconds
  bool Online = false;
  int64_t Created = 0;  // Unix seconds
  std::string Grp;      // the group's name; empty when the id names none
  std::string GrpID;
  std::string AgentVersion;
  std::string OS;
  std::string Hostname;
  int64_t QuotaCPU = 0;
  int64_t QuotaMemMB = 0;
  int64_t QuotaDiskGB = 0;
  std::optional<NodeOrigin> Origin;
  std::string EnrollTokenHash;
  int64_t EnrollExpires = 0;  // Unix seconds
  std::string DeviceFP;
  std::string PublicURL;
};

// The revision, token, device and URL never leave the engine.
template <class F>
void JsonFields(F& f, Node& n) {
  f("id", n.ID);
  f("name", n.Name);
  f("status", n.Status);
  f("cert_fingerprint", n.CertFP, json::kOmitEmpty);
  f("cert_expires", n.CertExpires, json::kOmitEmpty);
  f("last_seen", n.LastSeen, json::kOmitEmpty);
  f("online", n.Online);
  f("created", n.Created);
  f("group", n.Grp, json::kOmitEmpty);
  f("group_id", n.GrpID, json::kOmitEmpty);
  f("agent_version", n.AgentVersion, json::kOmitEmpty);
  f("os", n.OS, json::kOmitEmpty);
  f("hostname", n.Hostname, json::kOmitEmpty);
  f("quota_cpu", n.QuotaCPU);
  f("quota_mem_mb", n.QuotaMemMB);
  f("quota_disk_gb", n.QuotaDiskGB);
  f("origin", n.Origin, json::kOmitEmpty);
}

// One address of a node and its role.
struct NodeIP {
  std::string IP;
  std::string Role;         // "shared", "dedicated" or "off"
  std::string AssignedSub;  // the subscription holding it; empty when free
};

template <class F>
void JsonFields(F& f, NodeIP& ip) {
  f("ip", ip.IP);
  f("role", ip.Role);
  f("assigned_sub", ip.AssignedSub, json::kOmitEmpty);
}

// The control-plane authority as stored; found only when both texts are.
struct StoredCA {
  std::string CertPEM;
  std::string KeyPEM;
  bool found = false;
};

// A node last heard from this many seconds ago still reads as online.
inline constexpr int64_t kOnlineWindowSeconds = 90;

inline const Error ErrNoSuchNode = Error::New("store: no such node", ErrorKind::kNotFound);
inline const Error ErrEmptyEnrollToken = Error::New("store: empty enroll token", ErrorKind::kInvalid);
inline const Error ErrEnrollmentRaced =
    Error::New("store: enrollment raced \u2014 token already spent", ErrorKind::kConflict);
inline const Error ErrNodeNameRequired = Error::New("store: node name is required", ErrorKind::kInvalid);
inline const Error ErrNodeChanged =
    Error::New("store: node changed concurrently \u2014 reload and retry", ErrorKind::kConflict);
inline const Error ErrNodeIPRole = Error::New("store: role is shared, dedicated or off", ErrorKind::kInvalid);
inline const Error ErrNodeIPRequired = Error::New("store: an ip is required", ErrorKind::kInvalid);
// The class of "store: that IP is assigned to <sub> — release it before
// retagging", whose text names the subscription.
inline const Error ErrNodeIPAssigned = Error::New("store: that IP is assigned to a subscription", ErrorKind::kConflict);

// A fresh enrolment token (48 lower-case hex characters) and its hash.
struct EnrollToken {
  std::string Token;
  std::string Hash;
};
Result<EnrollToken> GenerateEnrollToken(RandomSource& random = SystemRandom());

// Lower-case hex SHA-256 of the token without surrounding white space.
std::string HashToken(std::string_view token);

}  // namespace quarnel::store
