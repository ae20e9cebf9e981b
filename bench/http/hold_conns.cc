// Opens N connections to ADDR, sends one long-poll request on each and holds
// them until stdin closes, for the idle-connection figure of run.sh. With a
// CA file the connections are TLS (verified against that CA). Prints
// "holding H of N": the connections still open and silent a second after the
// last was opened (a server at its cap refuses or closes the rest), so the
// figure per connection divides by what the server really holds.
//   bench_http_hold ADDR N [CA_PEM]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/netaddr.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ADDR N [CA_PEM]\n", argv[0]);
    return 2;
  }
  // A TLS write to a connection the server refused must fail, not kill.
  ::signal(SIGPIPE, SIG_IGN);
  std::string addr = argv[1];
  int n = std::atoi(argv[2]);
  auto hp = quarnel::netaddr::SplitHostPort(addr);
  auto port = hp.ok() ? quarnel::netaddr::ParsePort(hp->port) : quarnel::Result<int>(hp.error());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (!port.ok() || inet_pton(AF_INET, hp->host.c_str(), &sa.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s (want IPv4:port)\n", addr.c_str());
    return 2;
  }
  sa.sin_port = htons(static_cast<uint16_t>(*port));
  SSL_CTX* ctx = nullptr;
  if (argc >= 4) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx, argv[3], nullptr) != 1) {
      std::fprintf(stderr, "cannot load %s\n", argv[3]);
      return 1;
    }
  }
  const std::string req = "GET /poll HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<int> fds;
  std::vector<SSL*> ssls;  // one per fd when TLS
  int refused = 0;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      std::fprintf(stderr, "socket %d: out of descriptors\n", i);
      return 1;
    }
    bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (sent && ctx != nullptr) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      SSL_set1_host(ssl, "localhost");
      sent = SSL_connect(ssl) == 1 && SSL_write(ssl, req.data(), static_cast<int>(req.size())) > 0;
      if (sent) {
        ssls.push_back(ssl);
      } else {
        SSL_free(ssl);
      }
    } else if (sent) {
      sent = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    }
    if (!sent) {
      ::close(fd);
      ++refused;
      continue;
    }
    fds.push_back(fd);
  }
  // A held long poll says nothing; one the server refused or cut is
  // readable (a reply or the end of the stream). Over TLS the server's
  // session tickets are readable too, so a TLS read that wants more counts
  // as held.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int held = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    pollfd p{fds[i], POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) {
      ++held;
    } else if (!ssls.empty()) {
      ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
      char byte;
      int got = SSL_read(ssls[i], &byte, 1);
      if (got <= 0 && SSL_get_error(ssls[i], got) == SSL_ERROR_WANT_READ) ++held;
    }
  }
  std::printf("holding %d of %d (%d refused while opening)\n", held, n, refused);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}
