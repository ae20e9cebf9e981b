// The wizard road of the engine: key, banner, listener, and the restart
// into console mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/format.h"
#include "http/security_headers.h"
#include "http/server.h"
#include "setup/setup.h"

extern char** environ;

namespace quarnel::setup {

namespace {

// A slow client may not hold a wizard connection open by trickling its head.
constexpr auto kReadHeaderTimeout = std::chrono::seconds(10);
constexpr auto kRestartDelay = std::chrono::milliseconds(300);

void printInstallBanner(std::ostream& out, const std::string& listen, const std::string& key,
                        const std::string& config_path) {
  out << Format("\n  quarnel-engine — no config at %s, running the install wizard\n", config_path);
  out << Format("  open http://%s\n", browserHost(listen));
  if (!key.empty()) out << Format("  from the network, add ?key=%s to the URL (loopback needs no key)\n", key);
  out << "  the wizard writes the config, migrates the database, and starts the console\n\n";
  out.flush();
}

// The listener and every other descriptor must not survive into the new
// image: console mode binds its own listener, often on the same port.
void closeOnExec() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

std::vector<std::string> ownArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream raw;
  raw << in.rdbuf();
  std::vector<std::string> args;
  std::string arg;
  for (char c : raw.str()) {
    if (c == '\0') {
      args.push_back(arg);
      arg.clear();
    } else {
      arg.push_back(c);
    }
  }
  if (!arg.empty()) args.push_back(arg);
  return args;
}

}  // namespace

bool NeedsSetup(const std::string& config_path) {
  struct stat st;
  return ::stat(config_path.c_str(), &st) != 0 && errno == ENOENT;
}

http::Handler GoneHandler() {
  return http::WithSecurityHeaders([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(410);
    (void)w.Write(R"({"error":"setup is complete; the installer is disabled"})");
  });
}

void reexec() {
  std::this_thread::sleep_for(kRestartDelay);
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::vector<std::string> args = ownArguments();
  if (ec || args.empty()) ::_exit(1);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  closeOnExec();
  ::execve(self.c_str(), argv.data(), environ);
  ::_exit(1);  // the configuration is written: a supervisor's restart comes up in console mode
}

int Serve(const Context& ctx, const std::string& listen, const std::string& config_path, const std::string& version,
          const log::Logger& logger, std::ostream& term) {
  // Declared before the listener, so that the listener and its handlers are
  // gone before the wizard waits for its restart and goes.
  Server wizard;
  wizard.ConfigPath = config_path;
  wizard.Listen = listen;
  wizard.Version = version;
  wizard.Log = &logger;
  if (!isLoopback(listen)) {
    auto key = wizard.EnsureToken();
    if (!key.ok()) {
      logger.Error("install wizard", {{"err", key.error()}});
      return 1;
    }
    if (key->second) logger.Info("setup key minted (also beside the config as setup-token)");
  }
  printInstallBanner(term, listen, wizard.Token, config_path);

  http::ServerOptions opts;
  opts.addr = listen;
  opts.handler = wizard.Handler();
  opts.base = ctx;
  opts.read_header_timeout = kReadHeaderTimeout;
  http::Server server(std::move(opts));
  if (Error err = server.Listen()) {
    logger.Error("install wizard", {{"err", err}});
    return 1;
  }
  Context::Registration stop = ctx.OnDone([&server] { server.Close(); });
  Error err = server.Serve();
  stop.reset();
  if (err && !Is(err, http::ErrServerClosed)) {
    logger.Error("install wizard", {{"err", err}});
    return 1;
  }
  return 0;
}

}  // namespace quarnel::setup
