#include "testing/dovrindb_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/netaddr.h"
#include "base/random.h"
#include "testing/wait.h"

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
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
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
  // The process goes first: it still writes to the directory.
  proc_.reset();
  std::error_code ec;
  if (!tmp_dir_.empty()) std::filesystem::remove_all(tmp_dir_, ec);
}

std::string DovrinDbServer::addr() const { return netaddr::JoinHostPort(host_, port_); }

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
  ProcessOptions p;
  p.argv = {kBinary,
            "--data-dir",
            data_dir_,
            "--listen",
            netaddr::JoinHostPort(host_, port_),
            "--admin-user",
            opts_.admin_user,
            "--admin-password-file",
            password_file_,
            "--ready-file",
            ready_file_};
  p.argv.insert(p.argv.end(), opts_.extra_flags.begin(), opts_.extra_flags.end());
  p.argv.insert(p.argv.begin(), opts_.launcher.begin(), opts_.launcher.end());
  p.log_path = log_file_;
  auto proc = Process::Start(std::move(p));
  if (!proc) return Errorf("dovrindb fixture: %w", proc.error());
  proc_ = std::move(*proc);
  return WaitReady();
}

Error DovrinDbServer::WaitReady() {
  bool exited = false;
  bool ready = Eventually(
      [&] {
        if (!proc_->running()) return exited = true;
        std::string text = ReadFile(ready_file_);
        if (text.empty() || text.back() != '\n') return false;
        port_ = std::atoi(text.c_str());
        return port_ > 0 && Accepts(port_);
      },
      opts_.start_timeout, std::chrono::milliseconds(10));
  if (ready && !exited) return Error();
  std::string tail = proc_->LogTail();
  Result<ExitStatus> status = proc_->Kill();
  proc_.reset();
  if (exited) {
    return Errorf("dovrindb fixture: %s ended with %s before listening:\n%s", std::string(kBinary),
                  status ? status->String() : status.error().message(), tail);
  }
  return Errorf("dovrindb fixture: not listening within %v:\n%s", opts_.start_timeout, tail);
}

Error DovrinDbServer::Stop() {
  if (!proc_) return Error();
  Result<ExitStatus> status = proc_->Stop(std::chrono::seconds(15));
  std::string tail = proc_->LogTail();
  proc_.reset();
  if (!status) return Errorf("dovrindb fixture: stop: %w", status.error());
  if (status->signal == SIGKILL) return Error::New("dovrindb fixture: server did not stop within 15 s of SIGTERM");
  if (!status->ok()) return Errorf("dovrindb fixture: server stopped with %s:\n%s", status->String(), tail);
  return Error();
}

Error DovrinDbServer::Kill() {
  if (!proc_) return Error();
  Result<ExitStatus> status = proc_->Kill();
  proc_.reset();
  if (!status) return Errorf("dovrindb fixture: %w", status.error());
  return Error();
}

Error DovrinDbServer::Restart(std::vector<std::string> extra_flags) {
  if (proc_) {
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
