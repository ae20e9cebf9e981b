// The hosted certificate manager: obtains, renews and retires the TLS
// certificate of one concrete host name per owner (Scope), keeping all it
// knows in one JSON state file per (Scope, host) in Dir, each guarded by an
// exclusive advisory lock on its own lock file so that threads and processes
// sharing Dir take turns per host name. A plain value that callers copy per
// call; it holds no mutable state, so any number of threads may use it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time_source.h"
#include "certificates/issuer.h"
#include "certificates/material.h"

namespace quarnel::certificates {

inline const Error ErrUnavailable =
    Error::New("certificate issuer or DNS provider unavailable", ErrorKind::kUnavailable);
inline const Error ErrStateUnreadable = Error::New("certificate state is unreadable", ErrorKind::kInternal);
inline const Error ErrOwnershipMismatch = Error::New("certificate ownership state mismatch", ErrorKind::kConflict);
inline const Error ErrRetired = Error::New("certificate owner has been retired", ErrorKind::kConflict);
inline const Error ErrEmptyOrder = Error::New("issuer returned an empty order");
inline const Error ErrChallengeOutsideHost = Error::New("issuer challenge is outside certificate hostname");
inline const Error ErrCleanupNeedsDNS = Error::New("DNS zone is required to clean pending certificate proof");

// With an error, material is the certificate current when the call began
// (empty when the call failed before the state was known to be its own), so
// a caller may keep serving one that is still valid.
struct EnsureResult {
  Material material;
  Error error;
};

struct Manager {
  std::string Dir;
  std::string Scope;
  certificates::Provider* Provider = nullptr;  // borrowed; none: nothing can be issued
  const TimeSource* Now = nullptr;             // none: the system clock
  // Real time, whatever Now is: the whole budget of one call, lock wait and
  // issuer and DNS calls included, and how often a busy lock is tried again.
  std::chrono::milliseconds Budget{20000};
  std::chrono::milliseconds LockPoll{50};

  // A valid certificate for host, taking at most one step of issuance or
  // renewal per call; dns publishes the proof (none: refused).
  EnsureResult Ensure(const Context& ctx, std::string_view host, DNS* dns) const;
  // Retires host's state for good: withdraws pending proof (through dns),
  // revokes and forgets the current certificate. Repeating it finishes what
  // an earlier call left.
  Error Cleanup(const Context& ctx, std::string_view host, DNS* dns) const;
  // Whether a state file exists for host in this scope; takes no lock.
  Result<bool> Exists(std::string_view host) const;
};

}  // namespace quarnel::certificates
