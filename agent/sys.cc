/*
 * Joins absolute paths onto a configurable root and runs external programs through RunProgram.
 * execCmd forwards to execCmdIn with an empty directory, and that builds argv and environment and
 * flattens the result into an ExecResult.
 */
#include "agent/sys.h"

#include "base/process.h"

extern char** environ;

namespace quarnel::agent {

std::string Sys::Path(std::string_view abs) const {
  if (root.empty() || root == "/") return std::string(abs);
  std::string out = root;
  while (!out.empty() && out.back() == '/') out.pop_back();
  // Trailing slashes are gone by now, so root "/tmp/f//" and abs "etc" give "/tmp/f/etc".
  if (abs.empty() || abs.front() != '/') out.push_back('/');
  out.append(abs);
  return out;
}

ExecResult execCmd(const std::string& program, const std::vector<std::string>& args) {
  return execCmdIn("", program, args);
}

ExecResult execCmdIn(const std::string& dir, const std::string& program, const std::vector<std::string>& args) {
  RunOptions o;
  o.dir = dir;
  o.argv.push_back(program);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("DEBIAN_FRONTEND=noninteractive");
  o.env = std::move(env);
  RunResult r = RunProgram(o);
  return ExecResult{std::move(r.output), r.error, r.status.code, r.status};
}

}  // namespace quarnel::agent
