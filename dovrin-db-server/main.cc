// dovrin-db: the single-node database server. Opens the data directory,
// serves the PostgreSQL protocol until SIGINT or SIGTERM, then closes both.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/random.h"
#include "dovrin-db-server/engine.h"
#include "dovrin-db-server/wire/server.h"

namespace {

using namespace quarnel;
using namespace quarnel::dovrindb_server;

constexpr char kUsage[] =
    "usage: dovrin-db --data-dir DIR [flags]\n"
    "  --data-dir DIR             data directory (created when missing)\n"
    "  --listen HOST:PORT         address to serve (default 127.0.0.1:5432; port 0 picks one)\n"
    "  --admin-user NAME          first administrator login (default dovrin)\n"
    "  --admin-password-file FILE its password, needed when the data directory is new;\n"
    "                             DOVRIN_DB_ADMIN_PASSWORD is read when no file is given\n"
    "  --tls-cert FILE            PEM certificate chain; with --tls-key enables TLS\n"
    "  --tls-key FILE             PEM private key\n"
    "  --version-report VERSION   dovrin_db_version reported to clients (default the server's own)\n"
    "  --retention-sweep-ms N     period of the retention sweep (default 60000)\n"
    "  --max-connections N        connections at once, authenticated or not (default 100)\n"
    "  --startup-timeout-ms N     a connection not authenticated by then is closed (default 10000)\n"
    "  --statement-timeout-ms N   a query running longer fails with 57014 (default 30000; 0: no limit)\n"
    "  --ready-file FILE          written with the port once listening\n"
    "  --log-level LEVEL          debug, info (default), warn or error\n"
    "  --help                     this text\n";

// The initial values are what a flag left off the command line yields. The usage text repeats
// them, so a default changes in both places.
struct Flags {
  std::string data_dir;
  std::string listen = "127.0.0.1:5432";
  std::string admin_user = "dovrin";
  std::string admin_password_file;
  std::string tls_cert, tls_key;
  std::string version_report = std::string(wire::kServerVersion);
  int64_t retention_sweep_ms = 60000;
  int64_t max_connections = 100;
  int64_t startup_timeout_ms = 10000;
  int64_t statement_timeout_ms = 30000;
  std::string ready_file;
  std::string log_level = "info";
  // ParseFlags stores every text flag as a string first and fills this in at its end, once the
  // last --log-level is known.
  log::Level level = log::Level::kInfo;  // log_level, parsed
};

// One line on standard error; the engine's own errors already name the program.
int Fail(const std::string& line) {
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: a message that mentions the program further in still gets the prefix.
  if (line.rfind("dovrin-db: ", 0) == 0) {
    std::fprintf(stderr, "%s\n", line.c_str());
  } else {
    std::fprintf(stderr, "dovrin-db: %s\n", line.c_str());
  }
  return 1;
}

// Status 2 tells a bad command line apart from the 1 that Fail returns for a failed start.
int UsageError(const std::string& line) {
  std::fprintf(stderr, "dovrin-db: %s\n%s", line.c_str(), kUsage);
  return 2;
}

// Accepts "--name value" and "--name=value"; returns 0 to go on, else the exit status.
int ParseFlags(int argc, char** argv, Flags& f) {
  // The pointers lead into f, so storing through the map fills the flags directly. A flag given
  // twice keeps its last value.
  std::map<std::string, std::string*> text = {
      {"data-dir", &f.data_dir},
      {"listen", &f.listen},
      {"admin-user", &f.admin_user},
      {"admin-password-file", &f.admin_password_file},
      {"tls-cert", &f.tls_cert},
      {"tls-key", &f.tls_key},
      {"version-report", &f.version_report},
      {"ready-file", &f.ready_file},
      {"log-level", &f.log_level},
  };
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      // Negative, because 0 already means "go on"; main turns it into exit status 0. Help is
      // handled as soon as it is reached, so it works without --data-dir.
      return -1;
    }
    if (arg.rfind("--", 0) != 0) return UsageError("unexpected argument " + arg);
    std::string name = arg.substr(2), value;
    bool has_value = false;
    // Only the first '=' splits: "--ready-file=a=b" gives the name "ready-file" and the value
    // "a=b". With "--listen=" the value is empty but present, so the next argument is not
    // consumed.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // name -> the number and whether zero is allowed
    std::map<std::string, std::pair<int64_t*, bool>> numbers = {
        {"retention-sweep-ms", {&f.retention_sweep_ms, false}},
        {"max-connections", {&f.max_connections, false}},
        {"startup-timeout-ms", {&f.startup_timeout_ms, false}},
        {"statement-timeout-ms", {&f.statement_timeout_ms, true}},
    };
    bool known = text.count(name) || numbers.count(name);
    if (!known) return UsageError("unknown flag --" + name);
    if (!has_value) {
      if (i + 1 >= argc) return UsageError("flag --" + name + " needs a value");
      // The next argument is taken whatever it looks like: "--listen --tls-key" sets listen to
      // "--tls-key".
      value = argv[++i];
    }
    if (auto n = numbers.find(name); n != numbers.end()) {
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(value.c_str(), &end, 10);
      bool zero_ok = n->second.second;
      // Each test catches a different input: "" has no digits, "12x" stops before the end, and a
      // number too big for long long sets errno, which is why errno is cleared first. The
      // INT32_MAX bound lets main narrow max_connections to int without loss. "0" passes only for
      // --statement-timeout-ms.
      if (value.empty() || *end != '\0' || errno != 0 || v < 0 || (v == 0 && !zero_ok) || v > INT32_MAX) {
        return UsageError("--" + name + (zero_ok ? " wants a non-negative integer" : " wants a positive integer"));
      }
      *n->second.first = v;
      continue;
    }
    *text[name] = value;
  }
  // Tested on the value rather than on whether the flag was seen, so "--data-dir=" is refused too.
  if (f.data_dir.empty()) return UsageError("--data-dir is required");
  if (!log::ParseLevel(f.log_level, f.level)) return UsageError("--log-level wants debug, info, warn or error");
  return 0;
}

// A named file wins over the environment, and one that is unreadable or empty is an error. With
// neither given the result is an empty string, not an error, because only a new data directory
// needs the password.
Result<std::string> AdminPassword(const Flags& f) {
  if (!f.admin_password_file.empty()) {
    std::ifstream in(f.admin_password_file, std::ios::binary);
    if (!in) return Errorf("admin password file %s: cannot read", f.admin_password_file);
    std::stringstream ss;
    ss << in.rdbuf();
    // Editors and echo end a file with a line break that is not part of the password: "abc\r\n"
    // becomes "abc". Leading and inner white space is kept.
    std::string pw = ss.str();
    while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
    if (pw.empty()) return Errorf("admin password file %s: empty", f.admin_password_file);
    return pw;
  }
  const char* env = std::getenv("DOVRIN_DB_ADMIN_PASSWORD");
  return std::string(env ? env : "");
}

// Two servers on one data directory would each trust their own view of it;
// the lock is held for the life of the process and released by the kernel.
Error LockDataDir(const std::string& dir) {
  // An existing directory is no error here, so a restart takes the same path as a first start.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("data directory %s: %s", dir, ec.message());
  std::string path = (std::filesystem::path(dir) / "lock").string();
  // Only the lock on this file matters, not its content, and the file stays behind after exit.
  // O_CLOEXEC keeps the descriptor out of executed programs, where a copy would keep the lock held
  // after the server is gone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("data directory %s: %s", dir, std::string(std::strerror(errno)));
  // LOCK_NB makes a second server fail at once instead of waiting for the first to exit.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Errorf("data directory %s is in use by another dovrin-db", dir);
  }
  // fd is left open on purpose: closing it would release the lock.
  return Error();
}

// The server's own secret in the data directory, made on first start. It
// keeps the stand-in SCRAM salts of unknown logins the same across restarts,
// as real logins' salts are.
Result<std::string> ServerSecret(const std::string& dir) {
  constexpr size_t kBytes = 32;
  std::string path = (std::filesystem::path(dir) / "server.key").string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // One byte longer than a key, so that an overlong file shows: 33 or more bytes read as 33 and
    // 31 as 31, and only exactly 32 is accepted.
    std::string key(kBytes + 1, '\0');
    ssize_t n = ::read(fd, key.data(), key.size());
    ::close(fd);
    // A key of the wrong length is refused, not replaced: a fresh one would change the salts that
    // unknown logins are shown.
    if (n != ssize_t(kBytes)) return Errorf("server key %s: damaged (want %d bytes)", path, int(kBytes));
    key.resize(kBytes);
    return key;
  }
  // Only a missing file leads to a new key. After any other error, such as denied access, a key
  // may exist and must not be overwritten.
  if (errno != ENOENT) return Errorf("server key %s: %s", path, std::string(std::strerror(errno)));
  std::string key(kBytes, '\0');
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(key.data()), key.size()));
  // The key is written under a temporary name and renamed, so server.key is either absent or
  // complete. A leftover from an interrupted start is truncated by the next one.
  std::string tmp = path + ".tmp";
  fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("server key %s: %s", tmp, std::string(std::strerror(errno)));
  // The sync comes before the rename; otherwise a power cut could leave the final name on a file
  // without its content. A short write counts as failure.
  bool ok = ::write(fd, key.data(), key.size()) == ssize_t(key.size()) && ::fsync(fd) == 0;
  // close stands first so that it runs even when the write has failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Copied before unlink, which may change errno.
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Errorf("server key %s: %s", path, why);
  }
  // Syncing the directory makes the rename itself last through a power cut. It is best effort: the
  // key is returned even if this fails.
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return key;
}

// The rename lets a process waiting for the file see it only once it is whole, for example "5432"
// and a line break.
Error WriteReadyFile(const std::string& path, uint16_t port) {
  std::string tmp = path + ".tmp";
  {
    // The enclosing block closes the stream before the file is renamed.
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n";
    // Output is buffered, so a full disk may show only at the flush. A failed open is caught here
    // as well.
    if (!out.flush()) return Errorf("ready file %s: cannot write", path);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return Errorf("ready file %s: %s", path, ec.message());
  return Error();
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (int rc = ParseFlags(argc, argv, flags)) return rc < 0 ? 0 : rc;
  log::SetDefault(std::make_shared<log::Logger>(std::make_shared<log::TextHandler>(flags.level)));

  // Read before the data directory is touched, so a bad password file does not leave a new
  // directory behind.
  auto password = AdminPassword(flags);
  if (!password.ok()) return Fail(password.error().message());

  std::error_code ec;
  // A missing path passes, since LockDataDir creates it. The error_code overloads report failure
  // without throwing.
  if (std::filesystem::exists(flags.data_dir, ec) && !std::filesystem::is_directory(flags.data_dir, ec)) {
    return Fail("data directory " + flags.data_dir + ": not a directory");
  }

  // The lock comes before ServerSecret and the engine: two first starts at once could otherwise
  // each make a different server.key.
  if (Error err = LockDataDir(flags.data_dir)) return Fail(err.message());
  auto secret = ServerSecret(flags.data_dir);
  if (!secret.ok()) return Fail(secret.error().message());

  EngineOptions eo;
  eo.data_dir = flags.data_dir;
  eo.admin_login = flags.admin_user;
  eo.admin_password = *password;
  eo.retention_sweep_millis = flags.retention_sweep_ms;
  auto engine = Engine::Open(eo);
  if (!engine.ok()) return Fail(engine.error().message());

  wire::ServerOptions so;
  so.listen = flags.listen;
  so.tls_cert_file = flags.tls_cert;
  so.tls_key_file = flags.tls_key;
  so.version_report = flags.version_report;
  so.max_connections = int(flags.max_connections);
  so.startup_timeout = std::chrono::milliseconds(flags.startup_timeout_ms);
  so.statement_timeout = std::chrono::milliseconds(flags.statement_timeout_ms);
  so.secret = *secret;
  // Set up before the server starts, so that a signal sent as soon as the port opens is already
  // handled through ctx.
  auto [ctx, stop_signals] = WithSignals(Context::Background(), {SIGINT, SIGTERM});
  // The server works on the engine by reference, so on every later way out it is shut down before
  // the engine is closed.
  auto server = wire::Server::Start(**engine, so);
  if (!server.ok()) {
    (*engine)->Close();
    return Fail(server.error().message());
  }
  // Asked of the server rather than taken from the flag, because with port 0 the real number is
  // known only after it listens.
  uint16_t port = (*server)->port();
  // Written only after Start has succeeded. A failure ends the process, as whoever waits for the
  // file would never learn the port.
  if (!flags.ready_file.empty()) {
    if (Error err = WriteReadyFile(flags.ready_file, port)) {
      (*server)->Shutdown();
      (*engine)->Close();
      return Fail(err.message());
    }
  }
  log::Info("serving", {{"port", int(port)},
                        {"data_dir", flags.data_dir},
                        {"tls", !flags.tls_cert.empty()},
                        {"version", flags.version_report}});

  ctx.Wait();
  log::Info("stopping");
  (*server)->Shutdown();
  (*engine)->Close();
  // Released only after both have closed, so signal handling stays in place during the shutdown.
  stop_signals();
  log::Info("stopped");
  return 0;
}
