/*
 * Passes the command line, without the program name, to runEngine together with the install wizard
 * and console callbacks and the standard streams; what runEngine returns becomes the exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "console.h"
#include "engine.h"
#include "setup/setup.h"
#include "version.h"

int main(int argc, char** argv) {
  using namespace quarnel;
  std::vector<std::string> args(argv + 1, argv + argc);
  engine::Servers servers{
      .InstallWizard =
          [](const std::string& path, const std::string& listen, const log::Logger& logger) {
            return setup::Serve(Context::Background(), listen, path, std::string(engine::kVersion), logger, std::cerr);
          },
      .Console = engine::serveConsole,
  };
  return engine::runEngine(args, servers, {std::cout, std::cerr});
}
