/*
 * Turns an update spec into a replaced program file. applyAgentUpdate checks the spec before any
 * network traffic, then streams the body through Staging into a sibling file ending in .new,
 * hashing as it writes. That file must match the digest, run, and report the promised version
 * before it is renamed over the program. A failure after the download starts goes through drop,
 * which closes and removes the staging file, so the old program stays in place. The order sync,
 * close, digest, trial run, rename matters, because each step relies on the one before.
 */
#include "agent/agent_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <openssl/evp.h>

#include "agent/commands.h"
#include "agent/sys.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/openssl.h"
#include "base/strings.h"

namespace quarnel::agent {

namespace {

namespace fs = std::filesystem;

// Ends the download once the limit is reached; not an error of its own.
const Error ErrCopyLimit = Error::New("agent.update: copy limit reached");
// Ends the download of a reply other than 200 before its body.
const Error ErrNotOK = Error::New("agent.update: not 200");

struct UpdateSpec {
  std::string URL;
  std::string SHA256;
  std::string Version;
};
template <class F>
void JsonFields(F& f, UpdateSpec& s) {
  f("url", s.URL);
  f("sha256", s.SHA256);
  f("version", s.Version);
}

// Upper-case digits are refused because the digest is later compared with hexOf's lower-case
// output by plain string equality.
bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Takes the version from the end of the output: "quarnel-agent 9.9.9\n" gives "9.9.9". A single
// word comes back whole, and blank text gives an empty string.
std::string lastWord(std::string_view text) {
  text = TrimSpace(text);
  size_t at = text.find_last_of(" \t\n\v\f\r");
  return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

std::string hexOf(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// The staging file: written, hashed and counted as the body arrives.
struct Staging {
  int fd = -1;
  ossl::Ptr<EVP_MD_CTX> md{EVP_MD_CTX_new()};
  uint64_t copied = 0;
  Error write_err;

  // Accepts at most what is left below the limit. With 10 bytes left, a 16-byte chunk is cut to 10
  // and ErrCopyLimit then ends the transfer. A body of exactly the limit ends the same way, so the
  // caller takes that error as a finished download and lets the digest decide.
  Error Take(std::string_view chunk) {
    if (copied >= kMaxAgentBinaryBytes) return ErrCopyLimit;
    chunk = chunk.substr(0, static_cast<size_t>(std::min<uint64_t>(chunk.size(), kMaxAgentBinaryBytes - copied)));
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_err = Errorf("write: %s", std::strerror(errno));
        return write_err;
      }
      // write may take only part of the chunk, so just the n accepted bytes are hashed and counted
      // before the rest is tried.
      EVP_DigestUpdate(md.get(), chunk.data(), static_cast<size_t>(n));
      copied += static_cast<uint64_t>(n);
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return copied >= kMaxAgentBinaryBytes ? ErrCopyLimit : Error();
  }
};

}  // namespace

Result<std::string> runningProgram() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Errorf("readlink /proc/self/exe: %s", ec.message());
  return p.string();
}

std::unique_ptr<http::Client> newDownloadClient() {
  http::ClientOptions o;
  o.timeout = kDownloadTimeout;
  o.proxy_from_environment = true;
  return std::make_unique<http::Client>(std::move(o));
}

Error applyAgentUpdate(std::string_view spec_text, const UpdateEnv& env) {
  UpdateSpec spec;
  if (Error err = json::Decode(spec_text, spec)) return Errorf("agent.update: bad spec: %w", err);
  if (spec.URL.rfind("https://", 0) != 0) return ErrUpdateNotHTTPS;
  if (!lowerHex64(spec.SHA256)) return ErrUpdateNoDigest;

  Result<std::string> found = env.program ? env.program() : runningProgram();
  if (!found.ok()) return found.error();
  std::error_code ec;
  // Links are resolved first, so the rename replaces the file behind a link and not the link. If
  // resolving fails, the path is used as found.
  fs::path resolved = fs::canonical(*found, ec);
  std::string program = ec ? *found : resolved.string();
  // The staging file sits beside the program because rename cannot cross file systems.
  std::string staging = program + ".new";
  fs::remove(staging, ec);

  std::unique_ptr<http::Client> own;
  http::Client* client = env.client;
  if (client == nullptr) {
    own = newDownloadClient();
    client = own.get();
  }

  // The staging file is created only once the server answered 200.
  Staging st;
  bool made = false;
  // Stays 0 when no reply head arrived, which lets the error branch tell a failed connection from
  // an HTTP refusal.
  int status = 0;
  Error create_err;
  http::ClientRequest req;
  req.url = spec.URL;
  req.on_head = [&](int s, const http::Headers&) -> Error {
    status = s;
    if (s != 200) return ErrNotOK;
    st.fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (st.fd < 0) {
      create_err = Errorf("open %s: %s", staging, std::strerror(errno));
      return create_err;
    }
    ::fchmod(st.fd, 0755);
    made = true;
    return Error();
  };
  // Must come before Do, since chunks are hashed as they arrive.
  EVP_DigestInit_ex(st.md.get(), EVP_sha256(), nullptr);
  Result<http::ClientResponse> resp =
      client->Do(Context::Background(), req, [&](std::string_view chunk) { return st.Take(chunk); });
  auto drop = [&] {
    if (st.fd >= 0) ::close(st.fd);
    st.fd = -1;
    if (made) fs::remove(staging, ec);
  };
  // Causes are tested from specific to general: failed open, status other than 200, failed write,
  // then the transfer error itself.
  if (!resp.ok() && !Is(resp.error(), ErrCopyLimit)) {
    drop();
    if (create_err) return create_err;
    if (status != 0 && status != 200) return Errorf("agent.update: download: HTTP %d", status);
    if (st.write_err) return Errorf("agent.update: write: %w", st.write_err);
    return Errorf("agent.update: download: %w", resp.error());
  }
  // Without the sync, a power loss after the rename could leave the program's name on incomplete
  // data.
  if (::fsync(st.fd) != 0) {
    Error err = Errorf("agent.update: write: sync %s: %s", staging, std::strerror(errno));
    drop();
    return err;
  }
  // Linux refuses to execute a file that is open for writing, so the descriptor is closed before
  // the trial run. The -1 keeps drop from closing it twice.
  int rc = ::close(st.fd);
  st.fd = -1;
  if (rc != 0) {
    Error err = Errorf("agent.update: write: close %s: %s", staging, std::strerror(errno));
    drop();
    return err;
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(st.md.get(), digest, &len);
  if (hexOf(digest, len) != spec.SHA256) {
    drop();
    return Errorf("agent.update: checksum mismatch after %d bytes", st.copied);
  }

  ExecResult ran = execCmd(staging, {"version"});
  if (ran.error) {
    drop();
    return Errorf("agent.update: the downloaded binary does not run: %w", ran.error);
  }
  std::string reported = lastWord(ran.output);
  // An empty version in the spec skips this comparison, but the binary must still have run.
  if (!spec.Version.empty() && reported != spec.Version) {
    drop();
    return Errorf("agent.update: the binary says it is %q, the command promised %q", reported, spec.Version);
  }
  // The name changes over in one step, while the running process keeps executing its old file.
  if (::rename(staging.c_str(), program.c_str()) != 0) {
    Error err = Errorf("agent.update: install: rename %s: %s", staging, std::strerror(errno));
    drop();
    return err;
  }
  // A running gateway starts on the new program; a stopped one stays stopped.
  (void)execCmd("systemctl", {"try-restart", "quarnel-gateway.service"});
  return Error();
}

}  // namespace quarnel::agent
