#include "testing/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/netaddr.h"

namespace quarnel::testing {

namespace {

int dialTarget(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<TcpProxy>> TcpProxy::Start(std::string target_host, int target_port) {
  std::unique_ptr<TcpProxy> p(new TcpProxy());
  p->target_host_ = std::move(target_host);
  p->target_port_ = target_port;
  p->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p->listen_fd_ < 0) return Errorf("tcp proxy: socket: %s", strerror(errno));
  int one = 1;
  setsockopt(p->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(p->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(p->listen_fd_, 64) != 0) {
    return Errorf("tcp proxy: listen: %s", strerror(errno));
  }
  socklen_t len = sizeof a;
  getsockname(p->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  p->port_ = ntohs(a.sin_port);
  if (pipe2(p->wake_, O_CLOEXEC) != 0) return Errorf("tcp proxy: pipe: %s", strerror(errno));
  p->acceptor_ = std::thread([raw = p.get()] { raw->AcceptLoop(); });
  return p;
}

TcpProxy::~TcpProxy() {
  if (wake_[1] >= 0) {
    [[maybe_unused]] ssize_t n = write(wake_[1], "x", 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  CutAll();
  std::vector<std::thread> pumps;
  {
    MutexLock lock(mu_);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

std::string TcpProxy::addr() const { return netaddr::JoinHostPort("127.0.0.1", port_); }

void TcpProxy::CutAll() {
  MutexLock lock(mu_);
  // shutdown, not close: the pump threads still own the descriptors and
  // close them once their poll sees the end.
  for (const Link& l : links_) {
    shutdown(l.client, SHUT_RDWR);
    shutdown(l.server, SHUT_RDWR);
  }
}

void TcpProxy::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (refuse_) {
      close(client);
      continue;
    }
    int server = dialTarget(target_host_, target_port_);
    if (server < 0) {
      close(client);
      continue;
    }
    accepted_++;
    MutexLock lock(mu_);
    links_.push_back({client, server});
    pumps_.emplace_back([this, client, server] { Pump(client, server); });
  }
}

void TcpProxy::Pump(int client, int server) {
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool done = false;
    for (int i = 0; i < 2 && !done; i++) {
      if (!fds[i].revents) continue;
      ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        done = true;
        break;
      }
      if (int64_t d = delay_ms_.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
      if (!writeAll(fds[1 - i].fd, buf, size_t(n))) done = true;
    }
    if (done) break;
  }
  {
    MutexLock lock(mu_);
    links_.erase(std::remove_if(links_.begin(), links_.end(), [&](const Link& l) { return l.client == client; }),
                 links_.end());
  }
  close(client);
  close(server);
}

}  // namespace quarnel::testing
