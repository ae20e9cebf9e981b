#include <iostream>
#include <string>
#include <vector>

#include "engine.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return quarnel::engine::runEngine(args, quarnel::engine::Servers{}, {std::cout, std::cerr});
}
