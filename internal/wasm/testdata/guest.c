// A guest as extension authors write one, against wasi-libc. Verbs:
//   "echo"  answers the input envelope;
//   "host"  passes the input to host_call ("test", "echo") and answers the reply;
//   "bench" logs the input through host_call ("log", "bench") and answers the input;
//   "wasi"  answers clocks, 16 random bytes and whether printing succeeded.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

__attribute__((import_module("env"), import_name("host_call"))) uint64_t host_call(const char* cap, uint32_t cap_len,
                                                                                   const char* op, uint32_t op_len,
                                                                                   const char* payload,
                                                                                   uint32_t payload_len);

static int constructed;
__attribute__((constructor)) static void construct(void) { constructed = 1; }

static uint64_t pack(const char* p, size_t n) { return ((uint64_t)(uintptr_t)p << 32) | (uint32_t)n; }

__attribute__((export_name("alloc"))) void* guest_alloc(uint32_t n) { return malloc(n ? n : 1); }

static int verb_is(const char* in, uint32_t n, const char* verb) {
  char want[64];
  int w = snprintf(want, sizeof want, "\"verb\":\"%s\"", verb);
  if (w <= 0 || (uint32_t)w > n) return 0;
  for (uint32_t i = 0; i + (uint32_t)w <= n; i++) {
    if (memcmp(in + i, want, (size_t)w) == 0) return 1;
  }
  return 0;
}

static uint64_t wasi(void) {
  struct timespec real, mono;
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  unsigned char rnd[16];
  int rnd_ok = getentropy(rnd, sizeof rnd) == 0;
  int printed = printf("hello from the guest %d\n", 42);
  int flushed = fflush(stdout) == 0;
  char hex[33];
  for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", rnd[i]);
  char* out = malloc(512);
  int n = snprintf(out, 512,
                   "{\"realtime_s\":%lld,\"monotonic_ns\":%lld,\"random\":\"%s\",\"random_ok\":%d,"
                   "\"printed\":%d,\"flushed\":%d,\"constructed\":%d}",
                   (long long)real.tv_sec, (long long)mono.tv_sec * 1000000000LL + mono.tv_nsec, hex, rnd_ok,
                   printed, flushed, constructed);
  return pack(out, (size_t)n);
}

__attribute__((export_name("handle"))) uint64_t handle(const char* in, uint32_t n) {
  if (verb_is(in, n, "wasi")) return wasi();
  if (verb_is(in, n, "host")) return host_call("test", 4, "echo", 4, in, n);
  if (verb_is(in, n, "bench")) {
    host_call("log", 3, "bench", 5, in, n);
    return pack(in, n);
  }
  return pack(in, n);
}
