/*
 * Installs the agent as a systemd service. installService finds the program to run, makes its path
 * and the configuration path absolute, builds the unit text from both and writes it to the unit
 * directory, then has systemctl load, enable and start it. The steps run in that order and the
 * first error ends the work, leaving what earlier steps did in place.
 */
#include "agent/install.h"

#include <filesystem>
#include <iostream>

#include "agent/agent_update.h"
#include "agent/logbuf.h"
#include "base/files.h"
#include "base/process.h"

namespace quarnel::agent {

namespace {

namespace fs = std::filesystem;

// Resolved against the current directory, with "." and ".." removed in the text alone, links not
// followed: in "/opt/q", "../b/./c" gives "/opt/b/c". If that fails the path comes back as given.
std::string absolute(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

// systemctl with the agent's own standard output and error.
Error systemctl(const std::vector<std::string>& args) {
  ProcessOptions o;
  o.argv.push_back("systemctl");
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  Error err;
  Result<Process> p = Process::Start(o);
  if (!p.ok()) {
    err = p.error();
  } else {
    Result<ExitStatus> st = p->Wait(Context::Background());
    if (!st.ok()) {
      err = st.error();
    } else if (!st->ok()) {
      err = Error::New(st->String());
    }
  }
  if (err) return Errorf("systemctl %v: %w", ListText(args), err);
  return Error();
}

}  // namespace

std::string agentUnitText(const std::string& program, const std::string& config_path) {
  return "[Unit]\n"
         "Description=Quarnel node agent\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         Format("%s run --config %s", program, config_path) +
         "\n"
         "Restart=always\n"
         "RestartSec=5\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

Error installService(const std::string& config_path, const InstallEnv& env) {
  Result<std::string> found = env.program ? env.program() : runningProgram();
  if (!found.ok()) return found.error();
  std::string program = absolute(*found);
  FileWriteOptions opts;
  opts.mode = 0644;
  std::string unit = env.unit_dir + "/quarnel-agent.service";
  if (Error err = WriteFileAtomic(unit, agentUnitText(program, absolute(config_path)), opts)) return err;
  // A reload makes systemd take up the unit just written, so it comes before enable --now starts
  // the service.
  if (Error err = systemctl({"daemon-reload"})) return err;
  if (Error err = systemctl({"enable", "--now", "quarnel-agent"})) return err;
  std::ostream& out = env.out != nullptr ? *env.out : std::cout;
  out << "quarnel-agent installed and started\n" << std::flush;
  return Error();
}

}  // namespace quarnel::agent
