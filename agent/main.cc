/*
 * Hands the arguments after argv[0] to Main and returns its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "agent/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return quarnel::agent::Main(args, std::cout, std::cerr);
}
