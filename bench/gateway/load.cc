// Load for the gateway benchmark: a TLS client that sets SNI and measures one
// figure against a loopback address, then stops by itself (a bounded count
// and a bounded time). The backend answers "GET /small" with a few bytes and
// "GET /big" with a large body, both with a Content-Length.
//
//   bench_gateway_load conns HOST:PORT NAME THREADS SECONDS MAX
//       new connections per second, each a full handshake and one request
//   bench_gateway_load bulk  HOST:PORT NAME STREAMS SECONDS
//       MB/s over STREAMS connections downloading /big over and over
//   bench_gateway_load rtt   HOST:PORT NAME COUNT
//       p50 and p99 round trip of /small on one open connection, in µs
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in g_addr{};
std::string g_name;
SSL_CTX* g_ctx = nullptr;

bool ParseAddr(const std::string& hp) {
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos) return false;
  g_addr.sin_family = AF_INET;
  g_addr.sin_port = htons(static_cast<uint16_t>(std::atoi(hp.c_str() + colon + 1)));
  return inet_pton(AF_INET, hp.substr(0, colon).c_str(), &g_addr.sin_addr) == 1;
}

// One TLS connection; closed when destroyed.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buf;  // read, not yet consumed
  ~Conn() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) ::close(fd);
  }
};

bool Open(Conn& c) {
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&g_addr), sizeof g_addr) != 0) return false;
  c.ssl = SSL_new(g_ctx);
  SSL_set_fd(c.ssl, c.fd);
  SSL_set_tlsext_host_name(c.ssl, g_name.c_str());
  return SSL_connect(c.ssl) == 1;
}

bool Send(Conn& c, const std::string& s) { return SSL_write(c.ssl, s.data(), static_cast<int>(s.size())) > 0; }

// Reads one reply; its body length, or -1.
long ReadReply(Conn& c) {
  char tmp[65536];
  size_t head_end;
  while ((head_end = c.buf.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(c.ssl, tmp, sizeof tmp);
    if (n <= 0) return -1;
    c.buf.append(tmp, static_cast<size_t>(n));
  }
  size_t cl = c.buf.find("Content-Length: ");
  if (cl == std::string::npos || cl > head_end) return -1;
  long length = std::atol(c.buf.c_str() + cl + 16);
  size_t have = c.buf.size() - head_end - 4;
  long left = length - static_cast<long>(std::min<size_t>(have, static_cast<size_t>(length)));
  c.buf.erase(0, head_end + 4 + std::min<size_t>(have, static_cast<size_t>(length)));
  while (left > 0) {
    int n = SSL_read(c.ssl, tmp, static_cast<int>(std::min<long>(left, sizeof tmp)));
    if (n <= 0) return -1;
    left -= n;
  }
  return length;
}

std::string Request(const char* path, bool close) {
  return std::string("GET ") + path + " HTTP/1.1\r\nHost: " + g_name + "\r\n" + (close ? "Connection: close\r\n" : "") +
         "\r\n";
}

int Conns(int threads, double seconds, long max) {
  std::atomic<long> done{0}, failed{0};
  auto stop_at = Clock::now() + std::chrono::duration<double>(seconds);
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      while (Clock::now() < stop_at && done.load() < max) {
        Conn c;
        if (!Open(c) || !Send(c, Request("/small", true)) || ReadReply(c) < 0) {
          failed.fetch_add(1);
          continue;
        }
        done.fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("conns %.0f per s (%ld in %.1f s, %ld failed)\n", done.load() / secs, done.load(), secs, failed.load());
  return failed.load() > done.load() / 100 ? 1 : 0;
}

int Bulk(int streams, double seconds) {
  std::atomic<long long> bytes{0};
  std::atomic<long> failed{0};
  auto stop_at = Clock::now() + std::chrono::duration<double>(seconds);
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < streams; ++i) {
    ts.emplace_back([&] {
      Conn c;
      if (!Open(c)) {
        failed.fetch_add(1);
        return;
      }
      while (Clock::now() < stop_at) {
        long n = -1;
        if (!Send(c, Request("/big", false)) || (n = ReadReply(c)) < 0) {
          failed.fetch_add(1);
          return;
        }
        bytes.fetch_add(n);
      }
    });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("bulk %.1f MB/s (%d streams, %.1f s, %ld failed)\n", bytes.load() / secs / 1e6, streams, secs,
              failed.load());
  return failed.load() > 0 ? 1 : 0;
}

int Rtt(long count) {
  Conn c;
  if (!Open(c)) return 1;
  std::string req = Request("/small", false);
  for (int i = 0; i < 100; ++i) {  // warm up
    if (!Send(c, req) || ReadReply(c) < 0) return 1;
  }
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  auto deadline = Clock::now() + std::chrono::seconds(60);
  for (long i = 0; i < count && Clock::now() < deadline; ++i) {
    auto t0 = Clock::now();
    if (!Send(c, req) || ReadReply(c) < 0) return 1;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("rtt p50 %.1f us p99 %.1f us (%zu requests)\n", us[us.size() / 2], us[us.size() * 99 / 100], us.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || !ParseAddr(argv[2])) {
    std::fprintf(stderr, "usage: %s conns|bulk|rtt HOST:PORT NAME ...\n", argv[0]);
    return 2;
  }
  g_name = argv[3];
  g_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(g_ctx, SSL_VERIFY_NONE, nullptr);  // a throwaway self-signed backend
  SSL_CTX_set_session_cache_mode(g_ctx, SSL_SESS_CACHE_OFF);
  std::string mode = argv[1];
  if (mode == "conns" && argc == 7) return Conns(std::atoi(argv[4]), std::atof(argv[5]), std::atol(argv[6]));
  if (mode == "bulk" && argc == 6) return Bulk(std::atoi(argv[4]), std::atof(argv[5]));
  if (mode == "rtt" && argc == 5) return Rtt(std::atol(argv[4]));
  std::fprintf(stderr, "bad arguments\n");
  return 2;
}
