// Opens N connections to ADDR, sends one long-poll request on each and holds
// them until stdin closes, for the idle-connection figure of run.sh. With a
// CA file the connections are TLS (verified against that CA).
//   bench_http_hold ADDR N [CA_PEM]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/netaddr.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ADDR N [CA_PEM]\n", argv[0]);
    return 2;
  }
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
  std::vector<SSL*> ssls;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::fprintf(stderr, "connection %d failed\n", i);
      return 1;
    }
    if (ctx != nullptr) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      SSL_set1_host(ssl, "localhost");
      if (SSL_connect(ssl) != 1 || SSL_write(ssl, req.data(), static_cast<int>(req.size())) <= 0) {
        std::fprintf(stderr, "TLS connection %d failed\n", i);
        return 1;
      }
      ssls.push_back(ssl);
    } else if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) {
      std::fprintf(stderr, "send %d failed\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("holding %d\n", n);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}
