/*
 * Runs prebuilt guest modules through Compile and Invoke and compares answers and error texts
 * exactly, so rewording a message in the runtime or the engine breaks tests here. Most tests go
 * through the fixture, which loads a guest by name and invokes it once with the prefix "sandbox".
 * The bulk and cancellation tests build their own Runtime because they vary the slice length or
 * the bulk mode. Tests that need to see host calls pass a broker lambda, which runs inside Invoke
 * and can therefore capture locals by reference.
 */
#include "wasm/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json.h"
#include "wasm/wasi.h"

namespace quarnel::wasm {
namespace {

using namespace std::chrono_literals;

// Reads in binary mode so that no byte is translated. EXPECT is used because ASSERT cannot return
// from a function that yields a value; a missing file gives an empty string, which Compile then
// rejects.
std::string Guest(const std::string& name) {
  std::ifstream in(std::string(QUARNEL_WASM_GUESTS) + "/" + name + ".wasm", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

class RuntimeTest : public ::testing::Test {
 protected:
  // 2048 pages of 64 KiB are 128 MiB, the limit that the big_memory and grow guests are measured
  // against.
  Runtime rt_{2048};

  // Returns null after recording a failure, so callers must test the pointer before using it.
  std::shared_ptr<const Module> Load(const std::string& name) {
    auto m = rt_.Compile(Guest(name));
    EXPECT_TRUE(m.ok()) << name << ": " << m.error().message();
    return m.ok() ? *m : nullptr;
  }

  // The defaults suit guests that ignore their input: an empty payload becomes null in the
  // envelope, and without a broker each host call that reaches the broker step is answered with an
  // error envelope.
  Result<std::string> Run(const std::string& name, std::string_view verb = "v", std::string_view payload = "",
                          const HostCall& broker = nullptr, const Context& ctx = Context::Background()) {
    auto m = Load(name);
    if (!m) return Error::New("no module");
    return rt_.Invoke(ctx, *m, verb, payload, broker, "sandbox");
  }
};

// The number in front is the byte offset reached: the four magic bytes of "not a module" are read
// before they are refused, giving 4, while empty input fails at 0.
TEST_F(RuntimeTest, CompileFailuresNameTheReason) {
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {Guest("big_memory"), "memory of 5000 pages exceeds the limit of 2048"},
      {Guest("huge_table"), "table of 4294967295 elements exceeds the limit of 1048576"},
      {"not a module", "0000004: error: bad magic value"},
      {"", "0000000: error: unable to read uint32_t: magic"},
  };
  for (const auto& c : cases) {
    auto m = rt_.Compile(c.bytes);
    ASSERT_FALSE(m.ok()) << c.want;
    EXPECT_EQ(m.error().message(), c.want);
  }
}

// The text shows how far Invoke got. Export checks run before any stage and name none, import
// mismatches say "instantiate", and traps inside the guest's entry point say "handle". A guest
// that exits by itself also counts as a failure, with its code in the message.
TEST_F(RuntimeTest, InvocationFailuresNameTheReason) {
  struct Case {
    std::string fixture;
    std::string want;
  } cases[] = {
      {"trap", "sandbox: handle: unreachable executed"},
      {"other_import", "sandbox: instantiate: module imports env.clock, which is not offered"},
      {"wrong_import_type",
       "sandbox: instantiate: import wasi_snapshot_preview1.fd_write has type (i32) -> (i32), want (i32 i32 i32 i32) "
       "-> (i32)"},
      {"wrong_export_type", "sandbox: export handle has type (i32 i32) -> (), want (i32 i32) -> (i64)"},
      {"no_alloc", "sandbox: module exports no alloc"},
      {"no_handle", "sandbox: module exports no handle"},
      {"no_memory", "sandbox: module defines no linear memory"},
      {"recursion", "sandbox: handle: call stack exhausted"},
      {"proc_exit", "sandbox: handle: guest exited with code 3"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.fixture);
    ASSERT_FALSE(r.ok()) << c.fixture;
    EXPECT_EQ(r.error().message(), c.want) << c.fixture;
  }
}

// The spaces around the payload are trimmed but the one after "a": stays, because the text is
// validated and then embedded as it was. An empty payload becomes null, and malformed JSON fails
// the call instead of reaching "handle".
TEST_F(RuntimeTest, EnvelopeCarriesVerbAndPayload) {
  auto r = Run("echo", "status", R"( {"a": [1, 2]} )");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, R"({"verb":"status","payload":{"a": [1, 2]}})");

  r = Run("echo", "status", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({"verb":"status","payload":null})");

  r = Run("echo", "status", "{not json");
  EXPECT_FALSE(r.ok());
}

// The guest forwards the whole envelope it was given as its host call payload and answers with the
// reply. The second and third parts show that a failing or absent broker does not fail Invoke: the
// guest receives an error envelope, with quotes escaped, and returns it as an ordinary answer.
TEST_F(RuntimeTest, HostCallReachesTheBrokerAndItsReplyTheGuest) {
  std::string seen;
  HostCall broker = [&](const Context&, std::string_view cap, std::string_view op, std::string_view payload) {
    seen = std::string(cap) + "|" + std::string(op) + "|" + std::string(payload);
    return Result<std::string>(std::string("pong"));
  };
  auto r = Run("hostcall", "ping", "7", broker);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "pong");
  EXPECT_EQ(seen, R"(test|echo|{"verb":"ping","payload":7})");

  HostCall failing = [](const Context&, std::string_view, std::string_view, std::string_view) {
    return Result<std::string>(Error::New("boom \"quoted\""));
  };
  r = Run("hostcall", "ping", "", failing);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({"error":"boom \"quoted\""})");

  r = Run("hostcall", "ping", "", nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({"error":"sandbox: no broker bound to this call"})");
}

// Invoke's "alloc" makes a host call, the broker answers, and placing that answer calls "alloc"
// again, which makes another host call. The placing flag ends the chain there; without it each
// reply would need a further one.
TEST_F(RuntimeTest, HostCallFromAllocWhilePlacingAReplyGetsZero) {
  int calls = 0;
  HostCall broker = [&](const Context&, std::string_view, std::string_view, std::string_view) {
    ++calls;
    return Result<std::string>(std::string("reply"));
  };
  auto r = Run("reentrant", "v", "", broker);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // One host call from the input's alloc reached the broker; the one from
  // the alloc that placed its reply got 0.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*r, "z");
}

// The start section runs before "_initialize", hence the order of the letters. Invoke never calls
// "_start", so it leaves no trace in the answer.
TEST_F(RuntimeTest, StartSectionAndInitializeRunButNotStart) {
  auto r = Run("start");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "SI");
}

// The limits leave instantiation time to finish first, also on a slow,
// instrumented build.
TEST_F(RuntimeTest, GuestStopsWhenItsContextEnds) {
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
    auto r = Run("spin", "v", "", nullptr, ctx);
    // Cancelled before the assertions, since a failing ASSERT leaves the test at once.
    cancel();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "sandbox: handle: context deadline exceeded");
    // Holds only because the runtime wraps the context's error; matching text alone would not
    // satisfy Is.
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  }
  {
    // This guest spins in its start code, so the same kind of deadline is reported under the
    // "instantiate" stage.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    auto r = Run("spin_start", "v", "", nullptr, ctx);
    cancel();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "sandbox: instantiate: context deadline exceeded");
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The init-capture copies cancel into the thread, as a structured binding cannot be captured
    // directly in C++17.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(1s);
      cancel();
    });
    auto r = Run("spin", "v", "", nullptr, ctx);
    // Joined before any ASSERT: an early return would destroy a joinable thread, which terminates
    // the process.
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "sandbox: handle: context canceled");
  }
}

// The steps bulk instructions run as do what the interpreter's own
// instructions do, traps included.
TEST(BulkInstructions, RunAsTheInterpreterHasThem) {
  // The length is given because the bytes include a NUL, at which a plain C string would end: 3 +
  // 14 + 5 + 4 + 4 = 30. The literal is split after \x00 because the hex escape would otherwise
  // swallow the "aabcde" that follows.
  const std::string want(
      "\xab\xab\x00"
      "aabcdebcdeffYZ"
      "\x01\x02\x01\x02\x03"
      "\x02\x01\x02\x02"
      "\x04\x05\x05\x06",
      30);
  // Each verb makes the guest trap in one bulk instruction. The texts must match to the letter,
  // including "bound" for memory.copy where the others have "bounds".
  const std::pair<std::string, std::string> traps[] = {
      {"F", "sandbox: handle: out of bounds memory access: memory.fill out of bounds"},
      {"C", "sandbox: handle: out of bounds memory access: memory.copy out of bound"},
      {"I", "sandbox: handle: out of bounds memory access: memory.init out of bounds"},
      {"D", "sandbox: handle: out of bounds memory access: memory.init out of bounds"},
      {"L", "sandbox: handle: out of bounds table access: table.fill out of bounds"},
      {"K", "sandbox: handle: out of bounds table access: table.copy out of bounds"},
      {"J", "sandbox: handle: out of bounds table access: table.init out of bounds"},
  };
  // Both modes must give the same bytes and the same traps, so running bulk work in steps changes
  // only when the guest can be stopped.
  for (bool bounded : {true, false}) {
    Runtime rt(2048, 10000, bounded);
    auto m = rt.Compile(Guest("bulk_ops"));
    ASSERT_TRUE(m.ok()) << m.error().message();
    auto r = rt.Invoke(Context::Background(), **m, "o", "", nullptr, "sandbox");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, want) << "bounded " << bounded;
    for (const auto& [verb, message] : traps) {
      // A trap does not spoil the next verb, since each Invoke makes a fresh instance of the same
      // module.
      r = rt.Invoke(Context::Background(), **m, verb, "", nullptr, "sandbox");
      ASSERT_FALSE(r.ok()) << verb;
      EXPECT_EQ(r.error().message(), message) << "bounded " << bounded;
    }
  }
}

// Each guest cancels its own call through its first host call and then
// works on. The bulk and WASI guests run where instruction slices never
// end, so only the looks at the stop check within their work stop them.
TEST(GuestWork, StopsWhenTheCallIsCancelled) {
  // With a slice of INT_MAX the check between slices is out of reach, so these cases would run to
  // their end if the instruction or WASI call did not look at the context itself.
  struct Case {
    std::string verb;
    int slice;
  } cases[] = {
      {"s", 10000},    // a branch loop: the slices stop it
      {"f", INT_MAX},  // memory.fill
      {"c", INT_MAX},  // memory.copy
      {"r", INT_MAX},  // random_get
      {"w", INT_MAX},  // fd_write of two million empty iovecs
  };
  for (const Case& c : cases) {
    Runtime rt(2048, c.slice);
    auto m = rt.Compile(Guest("bulk"));
    ASSERT_TRUE(m.ok()) << m.error().message();
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelling from within the broker makes the moment exact: the guest is already running and
    // no timer is involved.
    HostCall cancelling = [cancel = cancel](const Context&, std::string_view, std::string_view, std::string_view) {
      cancel();
      return Result<std::string>(std::string());
    };
    auto r = rt.Invoke(ctx, **m, c.verb, "16777216", cancelling, "sandbox");
    ASSERT_FALSE(r.ok()) << c.verb;
    EXPECT_EQ(r.error().message(), "sandbox: handle: context canceled") << c.verb;
  }
}

TEST_F(RuntimeTest, MemoryGrowsToTheLimitAndNoFurther) {
  auto r = Run("grow");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Asserted first, because the copies below read exactly 8 bytes. memcpy avoids assuming that the
  // string's buffer is aligned for int32_t.
  ASSERT_EQ(r->size(), 8u);
  int32_t first, second;
  std::memcpy(&first, r->data(), 4);
  std::memcpy(&second, r->data() + 4, 4);
  // Growing returns the size before the call, so 1 here means that 1 page became 2048 by adding
  // 2047.
  EXPECT_EQ(first, 1);    // the old size: now exactly 2048 pages
  EXPECT_EQ(second, -1);  // one page more is refused
}

// Both cases end in ReadOrEmpty, which gives "" for either, so Invoke succeeds.
TEST_F(RuntimeTest, AnswersOutsideMemoryOrOfLengthZeroAreEmpty) {
  for (const char* fixture : {"reply_past_memory", "empty_reply"}) {
    auto r = Run(fixture);
    ASSERT_TRUE(r.ok()) << fixture << ": " << r.error().message();
    EXPECT_EQ(*r, "") << fixture;
  }
}

// Binding needs a matching name and type: ResolveImports would fail the call on the first import
// that lacks either. The count has to be updated when a WASI function is added or removed.
TEST_F(RuntimeTest, EveryWasiFunctionBinds) {
  EXPECT_EQ(WasiFunctionCount(), 46u);
  auto r = Run("wasi_all");
  EXPECT_TRUE(r.ok()) << r.error().message();
}

TEST_F(RuntimeTest, WasiAnswersAGuestWithoutFilesOrSockets) {
  auto r = Run("wasi_errno");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // 20 results of 4 bytes each.
  ASSERT_EQ(r->size(), 80u);
  std::vector<int32_t> got(20);
  std::memcpy(got.data(), r->data(), 80);
  // Compared by position: the first 16 entries are errno values in the guest's call order, the
  // last four are values that calls stored in memory. The final 1000 is a clock resolution in
  // nanoseconds, which is one microsecond.
  std::vector<int32_t> want = {
      28,    // clock_time_get of an unknown clock: EINVAL
      0,     // clock_res_get of the real-time clock
      21,    // fd_write with an iovec list outside memory: EFAULT
      70,    // fd_seek on standard output: ESPIPE
      8,     // fd_tell of an unknown descriptor: EBADF
      8,     // fd_prestat_get: no preopened directories
      52,    // poll_oneoff: ENOSYS
      0,     // sched_yield
      0,     // fd_read of standard input
      0,     // fd_close of standard output
      0,     // fd_write to standard output
      8,     // path_open: EBADF
      52,    // sock_recv: ENOSYS
      0,     // args_sizes_get
      21,    // random_get past the end of memory: EFAULT
      0,     // fd_fdstat_get of standard output
      0,     // standard input reads as empty
      10,    // the write took all 10 bytes
      2,     // standard output is a character device
      1000,  // real time in microseconds
  };
  EXPECT_EQ(got, want);
}

TEST_F(RuntimeTest, CGuestReadsClocksRandomAndPrints) {
  auto r = Run("guest", "wasi");
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto parsed = json::Parse(*r);
  ASSERT_TRUE(parsed.ok()) << *r;
  // Reads a number from its JSON text, so the 64-bit times are not rounded through a double.
  auto num = [&](const char* k) { return std::stoll(parsed->Find(k)->text()); };
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A minute of slack allows for a slow run between the guest's reading of the clock and the
  // host's.
  EXPECT_LE(std::llabs(num("realtime_s") - now), 60);
  EXPECT_GT(num("monotonic_ns"), 0);
  EXPECT_EQ(num("random_ok"), 1);
  EXPECT_EQ(parsed->Find("random")->text().size(), 32u);
  // 32 zeros would mean that the guest's buffer was never filled.
  EXPECT_NE(parsed->Find("random")->text(), std::string(32, '0'));
  EXPECT_EQ(num("printed"), 24);
  EXPECT_EQ(num("flushed"), 1);
  EXPECT_EQ(num("constructed"), 1);  // wasi-libc's _initialize ran the constructors
}

// The guest names capability "test" and operation "echo", and the broker joins them with the
// payload, so the answer shows all three arguments arriving in their places and the reply coming
// back whole.
TEST_F(RuntimeTest, CGuestCallsTheBroker) {
  HostCall broker = [](const Context&, std::string_view cap, std::string_view op, std::string_view payload) {
    return Result<std::string>(std::string(cap) + "." + std::string(op) + ":" + std::string(payload));
  };
  auto r = Run("guest", "host", R"({"n":1})", broker);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, R"(test.echo:{"verb":"host","payload":{"n":1}})");
}

// Eight threads make ten calls each on one Module and one Runtime. The payload t * 100 + i is
// unique, for example 304 for thread 3 and round 4, so an answer that leaked between instances
// would not match.
TEST_F(RuntimeTest, ThreadsShareOneModule) {
  auto m = Load("guest");
  ASSERT_TRUE(m);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string payload = std::to_string(t * 100 + i);
        auto r = rt_.Invoke(Context::Background(), *m, "echo", payload, nullptr, "sandbox");
        if (!r.ok() || *r != R"({"verb":"echo","payload":)" + payload + "}") ++wrong;
      }
    });
  }
  // All threads are joined before the count is read, and before m and wrong, which they use by
  // reference, go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quarnel::wasm
