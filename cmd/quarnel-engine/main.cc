#include <iostream>
#include <string>
#include <vector>

#include "console.h"
#include "engine.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The install wizard joins Servers once its package is part of the build.
  quarnel::engine::Servers servers{.InstallWizard = nullptr, .Console = quarnel::engine::serveConsole};
  return quarnel::engine::runEngine(args, servers, {std::cout, std::cerr});
}
