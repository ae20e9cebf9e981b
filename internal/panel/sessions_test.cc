// The session check of a route that answers from memory: on the
// connection's I/O thread while the session cache holds the user, on a
// worker (reading the row) whenever it does not.
#include <gtest/gtest.h>

#include <optional>

#include "auth/password.h"
#include "base/mutex.h"
#include "http/mux.h"
#include "http/testing_server.h"
#include "panel/frame.h"
#include "panel/sessions.h"
#include "panel/signin.h"
#include "panel/testing_console.h"
#include "testing/engine_db.h"
#include "users/session_cache.h"
#include "users/store.h"
#include "store/testing_follower.h"

namespace quarnel::panel {
namespace {

using namespace std::chrono_literals;

class HeldSessionTest : public quarnel::testing::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    if (HasFatalFailure()) return;
    clock_.Set(NowMillis());
    Result<std::string> hash = auth::HashPassword("ada-password-1");
    ASSERT_TRUE(hash.ok());
    ASSERT_FALSE(users::UserStore(*st_).CreateUser(ctx_, "ada", "ada@example.com", "Ada", "admin", *hash, "test"));
    cache_ = std::make_unique<users::SessionCache>(*st_, clock_);
    sessions_ = std::make_unique<Sessions>(*st_, "test session key", true, clock_, cache_.get());
    frame_ = std::make_unique<Frame>(*sessions_, nullptr);
    signin_ = std::make_unique<SignInAPI>(*st_, *sessions_, clock_, SignInConfig{"1", nullptr, {}});
    ASSERT_FALSE(frame_->Install(*signin_));
    ASSERT_FALSE(frame_->Register(mux_));
    server_ = std::make_unique<testing::RunNotingServer>(mux_);
    client_ = std::make_unique<testing::ConsoleClient>(server_->url());
  }
  void TearDown() override {
    server_.reset();
    follower_.reset();
    StoreDbTest::TearDown();
  }
  void StartFollowing() {
    follower_.emplace(*cache_);
    ASSERT_TRUE(follower_->following());
  }
  // GET /api/me: its status, the role it names, where its handler ran, and
  // how many session cookies its reply set.
  struct Me {
    int status;
    std::string role;
    std::string runs;
    size_t cookies;
  };
  Me GetMe(const std::string& cookie) {
    server_->TakeRuns();
    testing::Reply r = client_->Call("GET", "/api/me", cookie);
    Me me{r.status, "", "", r.header.Values("Set-Cookie").size()};
    if (r.status == 200) me.role = r.body["user"]["role"].get<std::string>();
    me.runs = server_->TakeRuns();
    return me;
  }
  void WriteElsewhere(const std::string& stmt) {
    Error err = st_->WithConn(ctx_, [&](dovrindb::Conn& c) { return c.Atomic(ctx_, {stmt}); });
    ASSERT_FALSE(err) << err.message();
  }

  std::unique_ptr<users::SessionCache> cache_;
  std::unique_ptr<Sessions> sessions_;
  std::unique_ptr<Frame> frame_;
  std::unique_ptr<SignInAPI> signin_;
  http::Mux mux_;
  std::unique_ptr<testing::RunNotingServer> server_;
  std::unique_ptr<testing::ConsoleClient> client_;
  std::optional<store::testing::Follower> follower_;
};

TEST_F(HeldSessionTest, OnTheIOThreadOnlyWhileTheCacheHoldsTheUser) {
  const std::string cookie = client_->Login("ada", "ada-password-1");
  ASSERT_FALSE(cookie.empty());

  struct Step {
    const char* name;
    std::function<void()> before;
    std::string cookie;
    int status;
    std::string role;
    std::string runs;  // "" when either is right
  };
  const std::vector<Step> steps = {
      {"feed not followed: every check reads the row", nullptr, cookie, 200, "admin", "io worker "},
      {"still not followed", nullptr, cookie, 200, "admin", "io worker "},
      {"followed: the first check fills the cache", [&] { StartFollowing(); }, cookie, 200, "admin", "io worker "},
      {"held", nullptr, cookie, 200, "admin", "io "},
      {"held again", nullptr, cookie, 200, "admin", "io "},
      {"no cookie: refused without a read", nullptr, "", 401, "", "io "},
      {"a bad cookie: refused without a read", nullptr, "x" + cookie, 401, "", "io "},
      {"expired entry: read again", [&] { clock_.Advance(users::SessionCache::kDefaultTTL); }, cookie, 200, "admin",
       "io worker "},
      {"held after the read", nullptr, cookie, 200, "admin", "io "},
      {"another writer's change: read again, the new role served",
       [&] {
         WriteElsewhere("UPDATE users SET role = 'operator' WHERE username = 'ada'");
         ASSERT_TRUE(cache_->WaitFeedChanges(1, 30s));
       },
       cookie, 200, "operator", "io worker "},
      {"held with the new role", nullptr, cookie, 200, "operator", "io "},
      {"this process's password change: the old session is refused at once",
       [&] {
         Result<std::string> hash = auth::HashPassword("ada-password-2");
         ASSERT_TRUE(hash.ok());
         ASSERT_FALSE(users::UserStore(*st_).SetPassword(ctx_, "ada", *hash, "test"));
       },
       cookie, 401, "", "io worker "},
      // The write's echo through the feed empties the cache once more, before
      // or after that read: either way the next check reads or holds the new row.
      {"after the feed's echo", [&] { ASSERT_TRUE(cache_->WaitFeedChanges(2, 30s)); }, cookie, 401, "", ""},
      {"the new row is held: refused on the I/O thread", nullptr, cookie, 401, "", "io "},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.before) s.before();
    if (HasFatalFailure()) return;
    Me me = GetMe(s.cookie);
    EXPECT_EQ(me.status, s.status);
    EXPECT_EQ(me.role, s.role);
    if (!s.runs.empty()) {
      EXPECT_EQ(me.runs, s.runs);
    }
    // The renewed cookie of a signed-in reply is set once, not once per run.
    EXPECT_EQ(me.cookies, s.status == 200 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quarnel::panel
