// Test program for reexec: the first image records its pid and restarts
// itself; the second records its pid, arguments and whether the descriptor
// the first left open survived, then exits.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "setup/setup.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dir = argv[1];
  if (::access((dir + "/first").c_str(), F_OK) != 0) {
    std::ofstream(dir + "/first") << ::getpid() << "\n";
    int fd = ::open((dir + "/held").c_str(), O_WRONLY | O_CREAT, 0600);  // no close-on-exec of its own
    std::ofstream(dir + "/fd") << fd << "\n";
    quarnel::setup::reexec();
    return 3;  // not reached: reexec replaces the image or exits
  }
  int fd = -1;
  std::ifstream(dir + "/fd") >> fd;  // closed again before the descriptor is looked at
  const bool held = ::fcntl(fd, F_GETFD) != -1;
  std::ofstream out(dir + "/second");
  out << ::getpid() << "\n" << argc << " " << (argc > 2 ? argv[2] : "") << "\n" << (held ? "open" : "closed") << "\n";
  return 0;
}
