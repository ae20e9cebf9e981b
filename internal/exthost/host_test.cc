/*
 * Runs real guest modules through a Host to check replies, error kinds, module replacement, slot
 * limits and deadlines. The fixture builds a host on a fake clock and compiles the shared guests
 * before each test. Tests that need calls to overlap start them on threads and park them in a
 * Gate, wait until the gate's count or the clock's pending timers show that the calls have got far
 * enough, then move the clock, cancel or open the gate. A gate is declared before the futures that
 * use it, because those futures join their threads when destroyed.
 */
#include "exthost/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/files.h"
#include "testing/wait.h"

namespace quarnel::exthost {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::Eventually;

std::string Guest(const std::string& name) {
  Result<std::string> bytes = ReadFile(std::string(QUARNEL_WASM_GUESTS) + "/" + name + ".wasm");
  // EXPECT, not ASSERT: a fatal assertion returns void, which a function with a result cannot do.
  EXPECT_TRUE(bytes.ok()) << name;
  return bytes.value_or("");
}

// Host calls that wait until the test opens the gate, even past their
// call's end (so they keep their slots), counting how many wait at once.
class Gate {
 public:
  // The returned function points back to this Gate, so the Gate must outlive the calls it is given
  // to; reply is copied into it.
  wasm::HostCall Broker(std::string reply = "held") {
    return [this, reply](const Context&, std::string_view, std::string_view, std::string_view) {
      int now = ++inside_;
      int seen = most_.load();
      // Keeps the highest count without a lock. A failed exchange reloads seen: with now 3 and
      // seen 2, if another thread stores 4 first, seen becomes 4, the loop ends and 4 stays.
      while (now > seen && !most_.compare_exchange_weak(seen, now)) {
      }
      {
        // The inner block frees mu_ before the count drops; the loop around Wait takes care of
        // spurious wake-ups.
        MutexLock lock(mu_);
        while (!open_) cv_.Wait(mu_);
      }
      --inside_;
      return Result<std::string>(reply);
    };
  }
  // The gate stays open from here on, so calls that arrive later pass straight through.
  void Open() {
    MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  int inside() const { return inside_.load(); }
  int most() const { return most_.load(); }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ QUARNEL_GUARDED_BY(mu_) = false;
  std::atomic<int> inside_{0};
  std::atomic<int> most_{0};
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // call_limit keeps its default of 60 s, which is why the tests below advance the clock by that
    // much.
    auto h = Host::New(Context::Background(), HostOptions{.time = &time_});
    ASSERT_TRUE(h.ok()) << h.error().message();
    host_ = std::move(*h);
    for (const char* fixture :
         {"echo", "hostcall", "start", "start_only", "no_handle", "empty_reply", "reply_past_memory",
          "hostcall_empty_ns", "reply_alloc_fails", "trap", "spin_after_call", "no_alloc", "other_import"}) {
      // An Error is true when it holds a failure, so ASSERT_FALSE demands that the compile
      // succeeded.
      ASSERT_FALSE(host_->Compile(fixture, Guest(fixture))) << fixture;
    }
  }

  // Runs n calls of the gated "hostcall" module on threads of their own.
  std::vector<std::future<Result<std::string>>> Hold(int n, Gate& gate, bool is_public) {
    std::vector<std::future<Result<std::string>>> out;
    for (int i = 0; i < n; ++i) {
      // launch::async is needed: a deferred call would not start before get(), and the gate would
      // never fill.
      out.push_back(std::async(std::launch::async, [this, &gate, is_public] {
        wasm::HostCall broker = gate.Broker();
        return is_public ? host_->InvokePublic(Context::Background(), "hostcall", "v", broker, "")
                         : host_->Invoke(Context::Background(), "hostcall", "v", broker, "");
      }));
    }
    return out;
  }

  // Declared before host_ and so destroyed after it, as the host keeps a pointer to this clock.
  FakeTimeSource time_;
  std::unique_ptr<Host> host_;
};

TEST_F(HostTest, CallsAnswerOrFailAsTheModuleDoes) {
  // The reply shows the capability the broker saw, an empty one included.
  wasm::HostCall broker = [](const Context&, std::string_view cap, std::string_view op, std::string_view) {
    return Result<std::string>(std::string(cap) + "/" + std::string(op));
  };
  struct Case {
    std::string ext_id;
    std::string payload;
    std::string want;  // the reply, or the error's text
    bool fails = false;
    ErrorKind kind = ErrorKind::kUnknown;
  } cases[] = {
      {"echo", "", R"({"verb":"v","payload":null})"},
      {"echo", R"( {"a": 1} )", R"({"verb":"v","payload":{"a": 1}})"},
      {"start", "", "SI"},
      {"start_only", "", "h"},  // "_start" would have trapped
      {"empty_reply", "", ""},
      {"reply_past_memory", "", ""},
      {"hostcall_empty_ns", "", "/op"},
      {"reply_alloc_fails", "", "0"},
      {"no_handle", "", "exthost: module exports no handle", true, ErrorKind::kUnavailable},
      {"no_alloc", "", "exthost: module exports no alloc", true, ErrorKind::kUnavailable},
      {"trap", "", "exthost: handle: unreachable executed", true, ErrorKind::kUnavailable},
      {"other_import", "", "exthost: instantiate: module imports env.clock, which is not offered", true,
       ErrorKind::kUnavailable},
      {"never", "", "exthost: module never not compiled", true, ErrorKind::kNotFound},
      {"echo", "{not json", "json: syntax error", true, ErrorKind::kUnknown},
  };
  for (const auto& c : cases) {
    auto r = host_->Invoke(Context::Background(), c.ext_id, "v", broker, c.payload);
    if (!c.fails) {
      ASSERT_TRUE(r.ok()) << c.ext_id << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.ext_id;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.ext_id;
    // For failures want is a prefix, so detail after it does not matter.
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.ext_id << ": " << r.error().message();
    EXPECT_EQ(KindOf(r.error()), c.kind) << c.ext_id;
  }
}

TEST_F(HostTest, ModulesAreLimitedTo4096Pages) {
  // The limit applies at compile, before a call could instantiate the module: 5000 pages of 64 KiB
  // are 312.5 MiB, against 256 MiB for 4096.
  Error err = host_->Compile("big", Guest("big_memory"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "exthost: compile big: memory of 5000 pages exceeds the limit of 4096");
}

TEST_F(HostTest, CompileReplacesAndAFailedCompileKeepsTheOldModule) {
  ASSERT_FALSE(host_->Compile("ext", Guest("echo")));
  ASSERT_FALSE(host_->Compile("ext", Guest("start")));
  auto r = host_->Invoke(Context::Background(), "ext", "v", nullptr, "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "SI");

  // Compile returns before Put when the bytes are refused, so the entry from the second compile is
  // still there.
  Error err = host_->Compile("ext", "not a module");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "exthost: compile ext: 0000004: error: bad magic value");
  r = host_->Invoke(Context::Background(), "ext", "v", nullptr, "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "SI");

  auto prepared = host_->Prepare("ext", Guest("echo"));
  ASSERT_TRUE(prepared.ok());
  r = host_->Invoke(Context::Background(), "ext", "v", nullptr, "");
  EXPECT_EQ(r.value_or(""), "SI");  // prepared, not yet put
  host_->Put("ext", *prepared);
  r = host_->Invoke(Context::Background(), "ext", "v", nullptr, "");
  EXPECT_EQ(r.value_or(""), R"({"verb":"v","payload":null})");
}

TEST_F(HostTest, AModuleReplacedWhileACallRunsLeavesThatCallItsInstance) {
  ASSERT_FALSE(host_->Compile("ext", Guest("hostcall")));
  Gate gate;
  auto running = std::async(std::launch::async, [&] {
    return host_->Invoke(Context::Background(), "ext", "v", gate.Broker("old module"), "");
  });
  // Once the call is inside the broker it has already looked up its module, so the compile below
  // cannot change which one it runs.
  ASSERT_TRUE(Eventually([&] { return gate.inside() == 1; }));

  ASSERT_FALSE(host_->Compile("ext", Guest("echo")));
  auto fresh = host_->Invoke(Context::Background(), "ext", "v", nullptr, "");
  EXPECT_EQ(fresh.value_or(""), R"({"verb":"v","payload":null})");

  gate.Open();
  auto old = running.get();
  ASSERT_TRUE(old.ok()) << old.error().message();
  // The guest returns what its broker answered, which shows that the parked call finished in the
  // replaced module.
  EXPECT_EQ(*old, "old module");
}

TEST_F(HostTest, AtMostEightCallsRunAndFourOfThemPublic) {
  {
    Gate gate;
    auto calls = Hold(12, gate, false);
    // Each call sets its deadline before it waits for a slot, so 12 timers with 8 inside mean that
    // the other 4 have started too. Without the timer count the check could pass before they had
    // tried to get in.
    ASSERT_TRUE(Eventually([&] { return gate.inside() == 8 && time_.PendingTimers() == 12; }));
    gate.Open();
    for (auto& c : calls) EXPECT_TRUE(c.get().ok());
    EXPECT_EQ(gate.most(), 8);
  }
  {
    Gate gate;
    auto calls = Hold(6, gate, true);
    // Here 4 calls are inside and 2 wait for a public slot, though 4 of the 8 general slots are
    // free.
    ASSERT_TRUE(Eventually([&] { return gate.inside() == 4 && time_.PendingTimers() == 6; }));
    gate.Open();
    for (auto& c : calls) EXPECT_TRUE(c.get().ok());
    EXPECT_EQ(gate.most(), 4);  // with general slots free
  }
}

TEST_F(HostTest, APublicCallWaitingItsSixtySecondsFailsWithTheDeadline) {
  Gate gate;
  auto held = Hold(4, gate, true);
  ASSERT_TRUE(Eventually([&] { return gate.inside() == 4; }));
  auto fifth = std::async(std::launch::async,
                          [&] { return host_->InvokePublic(Context::Background(), "echo", "v", nullptr, ""); });
  // Four held calls and the fifth make 5 timers; the fifth's deadline must be set before the clock
  // moves, or it would fall after the advance.
  ASSERT_TRUE(Eventually([&] { return time_.PendingTimers() == 5; }));
  time_.Advance(60s);
  auto r = fifth.get();
  ASSERT_FALSE(r.ok());
  // The bare context error shows that the call ended in the slot wait; a deadline inside the guest
  // reads "exthost: handle: ..." instead.
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  gate.Open();
  // The advance passed these calls' deadlines as well, so their results are not checked.
  for (auto& c : held) (void)c.get();
}

TEST_F(HostTest, APublicCallTimingOutForAGeneralSlotGivesItsPublicSlotBack) {
  Gate blockers;
  auto held = Hold(8, blockers, false);
  ASSERT_TRUE(Eventually([&] { return blockers.inside() == 8; }));
  std::vector<std::future<Result<std::string>>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      // The caller's 10 s come before the host's own 60 s, so these calls can time out while the
      // blockers still have 50 s left.
      auto [ctx, cancel] = WithTimeout(Context::Background(), 10s, time_);
      auto r = host_->InvokePublic(ctx, "echo", "v", nullptr, "");
      cancel();
      return r;
    }));
  }
  // 8 blockers and 4 callers' deadlines make 12. A deadline set after the advance would lie 10 s
  // further on and not be reached.
  ASSERT_TRUE(Eventually([&] { return time_.PendingTimers() == 12; }));
  time_.Advance(10s);
  for (auto& w : waiting) {
    auto r = w.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "context deadline exceeded");
  }
  blockers.Open();
  for (auto& c : held) ASSERT_TRUE(c.get().ok());

  // Four public calls at once again need all four public slots.
  Gate gate;
  auto again = Hold(4, gate, true);
  // Kept in a bool, not asserted: the gate has to open before the test can end, or joining the
  // futures would hang.
  bool all_in = Eventually([&] { return gate.inside() == 4; });
  gate.Open();
  if (!all_in) time_.Advance(60s);  // ends the calls still waiting for a slot
  EXPECT_TRUE(all_in);
  for (auto& c : again) EXPECT_TRUE(c.get().ok() || !all_in);
}

TEST_F(HostTest, CancellingStopsASpinningGuest) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> called{false};
  wasm::HostCall broker = [&](const Context&, std::string_view, std::string_view, std::string_view) {
    called = true;
    return Result<std::string>(std::string());
  };
  auto spinning =
      std::async(std::launch::async, [&, ctx = ctx] { return host_->Invoke(ctx, "spin_after_call", "v", broker, ""); });
  // Waits until the guest has made its host call, so that the cancel meets a running guest and not
  // a call still waiting for a slot.
  ASSERT_TRUE(Eventually([&] { return called.load(); }));
  cancel();
  auto r = spinning.get();
  ASSERT_FALSE(r.ok());
  // A context error met while the guest runs counts as the guest's failure, so it carries the
  // prefix and kUnavailable.
  EXPECT_EQ(r.error().message(), "exthost: handle: context canceled");
  EXPECT_EQ(KindOf(r.error()), ErrorKind::kUnavailable);
}

// Each guest tells its broker it is busy, then works on for ever: a branch
// loop, memory.fill, memory.copy, random_get, fd_write.
TEST_F(HostTest, EveryGuestStopsAtItsDeadline) {
  ASSERT_FALSE(host_->Compile("bulk", Guest("bulk")));
  for (const char* verb : {"s", "f", "c", "r", "w"}) {
    std::atomic<bool> busy{false};
    wasm::HostCall broker = [&](const Context&, std::string_view, std::string_view, std::string_view) {
      busy = true;
      return Result<std::string>(std::string());
    };
    auto call = std::async(std::launch::async,
                           [&] { return host_->Invoke(Context::Background(), "bulk", verb, broker, "16777216"); });
    ASSERT_TRUE(Eventually([&] { return busy.load(); })) << verb;
    // The clock is not reset between verbs: the first call ends at 60 s, and the second, started
    // then, at 120 s.
    time_.Advance(60s);
    auto r = call.get();
    ASSERT_FALSE(r.ok()) << verb;
    EXPECT_EQ(r.error().message(), "exthost: handle: context deadline exceeded") << verb;
  }
}

TEST_F(HostTest, CloseDropsEveryModule) {
  host_->Close();
  // The host still takes calls after Close; "echo" from SetUp is simply no longer found.
  auto r = host_->Invoke(Context::Background(), "echo", "v", nullptr, "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNotCompiled));
}

}  // namespace
}  // namespace quarnel::exthost
