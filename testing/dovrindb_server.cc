#include "testing/dovrindb_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/random.h"

namespace quarnel::testing {

namespace {

constexpr char kBinary[] = QUARNEL_BUILD_DIR "/dovrin-db-server/dovrin-db";

std::string PercentEncode(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Waits up to `timeout` for pid to exit; its wait status, or -1 when it did not.
int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return 0;  // already reaped
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string LogTail(const std::string& log) {
  constexpr size_t kTail = 2000;
  return log.size() <= kTail ? log : log.substr(log.size() - kTail);
}

}  // namespace

Result<std::unique_ptr<DovrinDbServer>> DovrinDbServer::Start(DovrinDbOptions opts) {
  if (access(kBinary, X_OK) != 0) {
    return Errorf("dovrindb fixture: %s is not built (add_dependencies(<test> dovrin-db))", std::string(kBinary));
  }
  std::unique_ptr<DovrinDbServer> s(new DovrinDbServer());
  s->opts_ = std::move(opts);
  char tmpl[] = "/tmp/dovrindb-test-XXXXXX";
  if (!mkdtemp(tmpl)) return Errorf("dovrindb fixture: mkdtemp: %s", std::string(strerror(errno)));
  s->tmp_dir_ = tmpl;
  s->data_dir_ = s->tmp_dir_ + "/data";
  s->password_file_ = s->tmp_dir_ + "/admin-password";
  s->ready_file_ = s->tmp_dir_ + "/ready";
  s->log_file_ = s->tmp_dir_ + "/server.log";
  s->admin_password_ = randHex(16);
  {
    int fd = open(s->password_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return Errorf("dovrindb fixture: %s: %s", s->password_file_, std::string(strerror(errno)));
    bool ok = write(fd, s->admin_password_.data(), s->admin_password_.size()) == ssize_t(s->admin_password_.size());
    close(fd);
    if (!ok) return Errorf("dovrindb fixture: write %s", s->password_file_);
  }
  if (Error err = s->Launch()) return err;
  return s;
}

DovrinDbServer::~DovrinDbServer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    WaitExit(pid_, std::chrono::seconds(10));
  }
  std::error_code ec;
  if (!tmp_dir_.empty()) std::filesystem::remove_all(tmp_dir_, ec);
}

std::string DovrinDbServer::addr() const { return host_ + ":" + std::to_string(port_); }

std::string DovrinDbServer::Uri(std::string_view user, std::string_view password, std::string_view database,
                                std::string_view query) const {
  std::string uri = "postgres://" + PercentEncode(user) + ":" + PercentEncode(password) + "@" + addr() + "/" +
                    PercentEncode(database);
  if (!query.empty()) uri += "?" + std::string(query);
  return uri;
}

std::string DovrinDbServer::AdminUri(std::string_view database, std::string_view query) const {
  return Uri(opts_.admin_user, admin_password_, database.empty() ? std::string_view(opts_.admin_user) : database,
             query);
}

Error DovrinDbServer::Launch() {
  std::error_code ec;
  std::filesystem::remove(ready_file_, ec);
  std::vector<std::string> args = {kBinary,
                                   "--data-dir",
                                   data_dir_,
                                   "--listen",
                                   host_ + ":" + std::to_string(port_),
                                   "--admin-user",
                                   opts_.admin_user,
                                   "--admin-password-file",
                                   password_file_,
                                   "--ready-file",
                                   ready_file_};
  args.insert(args.end(), opts_.extra_flags.begin(), opts_.extra_flags.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int log_fd = open(log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return Errorf("dovrindb fixture: %s: %s", log_file_, std::string(strerror(errno)));
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(log_fd);
    return Errorf("dovrindb fixture: fork: %s", std::string(strerror(errno)));
  }
  if (pid == 0) {
    // A test that dies must not leave its server behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(log_fd);
  pid_ = pid;
  return WaitReady();
}

Error DovrinDbServer::WaitReady() {
  auto until = std::chrono::steady_clock::now() + opts_.start_timeout;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Errorf("dovrindb fixture: %s exited with status %d before listening:\n%s", std::string(kBinary),
                    WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), LogTail(Log()));
    }
    std::string ready = ReadFile(ready_file_);
    if (!ready.empty() && ready.back() == '\n') {
      port_ = std::atoi(ready.c_str());
      if (port_ > 0 && Accepts(port_)) return Error();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  WaitExit(pid_, std::chrono::seconds(10));
  pid_ = -1;
  return Errorf("dovrindb fixture: not listening within %v:\n%s", opts_.start_timeout, LogTail(Log()));
}

Error DovrinDbServer::Stop() {
  if (pid_ <= 0) return Error();
  kill(pid_, SIGTERM);
  int status = WaitExit(pid_, std::chrono::seconds(15));
  if (status < 0) {
    kill(pid_, SIGKILL);
    WaitExit(pid_, std::chrono::seconds(10));
    pid_ = -1;
    return Error::New("dovrindb fixture: server did not stop within 15 s of SIGTERM");
  }
  pid_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Errorf("dovrindb fixture: server stopped with wait status %d:\n%s", status, LogTail(Log()));
  }
  return Error();
}

Error DovrinDbServer::Kill() {
  if (pid_ <= 0) return Error();
  kill(pid_, SIGKILL);
  int status = WaitExit(pid_, std::chrono::seconds(10));
  pid_ = -1;
  if (status < 0) return Error::New("dovrindb fixture: server survived SIGKILL");
  return Error();
}

Error DovrinDbServer::Restart(std::vector<std::string> extra_flags) {
  if (pid_ > 0) {
    if (Error err = Stop()) return err;
  }
  if (!extra_flags.empty()) opts_.extra_flags = std::move(extra_flags);
  return Launch();
}

std::string DovrinDbServer::Log() const { return ReadFile(log_file_); }

void DovrinDbTest::SetUp() {
  auto s = DovrinDbServer::Start(ServerOptions());
  ASSERT_TRUE(s.ok()) << s.error().message();
  server_ = std::move(*s);
}

}  // namespace quarnel::testing
