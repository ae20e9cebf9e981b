// The "data-transfer" step: a stopped service's data volume leaves one node
// as a cold tar archive uploaded in chunks through the engine's relay, and
// replaces the volume's content on another node once downloaded, verified
// and fully extracted. Small files in a work folder beside the volume let a
// later pass resume or see that the transfer is done. Runs on the reconcile
// loop's task; the only shared state is the registry of units under
// transfer (agent/commands.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/control_client.h"
#include "agent/executors.h"
#include "agent/sys.h"
#include "base/error.h"
#include "http/client.h"

namespace quarnel::agent {

inline constexpr int64_t kTransferChunkBytes = 1048576;
// Archives are written only while this much stays free on the host.
inline constexpr int64_t kTransferSpareBytes = 268435456;
// The free space is read again at least once per this many bytes written.
inline constexpr int64_t kTransferCreditBytes = 8388608;
// One transfer request may take this long; the transfer client's limit.
inline constexpr std::chrono::seconds kTransferRequestLimit{1800};
inline constexpr std::string_view kTransferWorkPrefix = ".quarnel-transfer-";

// Called before the archive is sealed and before the volume changes: the
// service must still be stopped.
using TransferCheck = std::function<Error()>;

// The archive writer on the host's disk: it refuses more than `remaining`
// bytes and keeps kTransferSpareBytes free, reading the free space again
// once `credit` is spent. Does not own fd.
struct TransferDiskWriter {
  int fd = -1;
  int64_t remaining = 0;
  int64_t credit = 0;
  // All of bytes, or an error.
  Error Write(std::string_view bytes);
};

// What the step needs of the control link: the base URL current at the
// start of a step and a client whose overall limit is kTransferRequestLimit.
struct TransferLink {
  std::function<std::string()> base;
  ControlClient* client = nullptr;
};

// The whole step for a raw spec and the absent flag.
Outcome applyDataTransfer(std::string_view spec, bool absent, const std::string& base, ControlClient& client,
                          const Sys& sys);

// Nil when systemctl reports the unit "inactive".
Error serviceInactive(const std::string& unit);

// The tree under root as a tar archive at archive (written beside it under a
// temporary name first). first_attempt is not used on export.
Error writeColdArchive(const std::string& root, const std::string& archive, int64_t allowance, bool first_attempt,
                       const TransferCheck& check);

// Replaces root's content with the archive's, extracted into a staging
// folder and swapped in only after the last check.
Error restoreColdArchive(const std::string& root, const std::string& archive, const std::string& sha256, int64_t size,
                         int64_t allowance, bool first_attempt, const TransferCheck& check);

// The archive as chunks 0, 1, ... of 1 MiB to url + "/chunks/<n>", then the
// seal to url + "/complete".
Error uploadArchive(ControlClient& client, const std::string& url, const std::string& archive);

struct TransferManifest {
  std::string sha256;
  int64_t size = 0;
};
template <class F>
void JsonFields(F& f, TransferManifest& m) {
  f("sha256", m.sha256);
  f("size", m.size);
}

// The sealed archive of url to archive, verified against its manifest; a
// finished archive that matches already is kept.
Result<TransferManifest> downloadArchive(ControlClient& client, const std::string& url, const std::string& archive,
                                         int64_t allowance);

struct ArchiveHash {
  std::string sha256;  // lower-case hex
  int64_t size = 0;    // bytes read
  Error error;         // on a read failure, with what was read until then
};
ArchiveHash hashArchive(const std::string& path);

// One request; any status but 200 is "transfer HTTP %d". A sink takes the
// body of a 200 reply.
Result<http::ClientResponse> transferRequest(ControlClient& client, const std::string& method, const std::string& url,
                                             std::string body, const http::BodySink& sink = nullptr);

// dir/name holds text (mode 0600), replaced atomically and durably.
Error persistTransferFile(const std::string& dir, const std::string& name, std::string_view text);

}  // namespace quarnel::agent
