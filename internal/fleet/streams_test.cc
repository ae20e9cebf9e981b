// The live streams over a raw socket: their exact bytes, filters, pings,
// the organisation's stream, unsubscription when the client goes, and a
// client that stops reading.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <tuple>

#include "base/json.h"
#include "base/strings.h"
#include "compute/gateway.h"
#include "events/tail.h"
#include "fleet/nodes_api.h"
#include "fleet/nodes_store.h"
#include "fleet/origins_store.h"
#include "fleet/streams.h"
#include "fleet/testing_console.h"
#include "marketplace/store.h"
#include "users/store.h"

namespace quarnel::fleet {
namespace {

using namespace std::chrono_literals;

// A blocking HTTP/1.1 client for one streamed reply: it sends a GET and
// reads the head and the chunked body as they arrive. A small receive
// buffer keeps the kernel from absorbing what a slow reader leaves.
class StreamClient {
 public:
  StreamClient(const std::string& addr, const std::string& path, const std::string& cookie, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // This must come before connect: TCP settles the window scale in the handshake, so a later,
    // smaller buffer would not limit the peer as firmly. 0 keeps the kernel's default.
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + std::string(panel::kSessionCookie) +
                      "=" + cookie + "\r\n\r\n";
    // MSG_NOSIGNAL turns a peer that has already closed into a failed send; a SIGPIPE would end
    // the whole test process. A partly sent request counts as not connected.
    if (connected_) connected_ = ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  ~StreamClient() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // The reset makes a second Close harmless. Without it the destructor, running after an
    // explicit Close, could close a descriptor number that the in-process server has since been
    // given.
    fd_ = -1;
  }
  bool connected() const { return connected_; }

  // Reads until pred holds for the body read so far, the peer closes or
  // the time is up; whether pred held.
  bool ReadUntil(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      // Decoding and testing come before the time and end checks, so bytes left by an earlier call
      // count at once, and whatever arrived just before the peer closed is still offered to pred.
      decode();
      if (pred(body_)) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || eof_) return false;
      // A wait lasts 200 ms or the time left, whichever is shorter. A timeout and a successful
      // read both lead back to the top, where the buffer and the deadline are looked at again.
      if (!fill(std::min<std::chrono::milliseconds>(left, 200ms))) continue;
    }
  }
  bool ReadHead(std::chrono::milliseconds limit = 10s) {
    // The body is ignored because a node stream sends no first bytes of its own: its head may be
    // all there is to read until an event or a ping.
    return ReadUntil([this](const std::string&) { return head_done_; }, limit);
  }
  // Reads everything that comes within `quiet` of the last byte.
  void Drain(std::chrono::milliseconds quiet) {
    // Each read restarts the quiet period, so this ends only on a pause of that length or on the
    // connection's end; a stream that keeps sending faster than that would hold it here. Chunks
    // are decoded once, afterwards.
    while (fill(quiet)) {
    }
    decode();
  }
  bool WaitClosed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!eof_ && std::chrono::steady_clock::now() < deadline) fill(100ms);
    return eof_;
  }

  int status() const { return status_; }
  // Names are matched exactly, case included, as the server wrote them. An absent header reads as
  // "", so a check that a value differs from "close" also holds when the header was not sent.
  std::string header(const std::string& name) const {
    auto it = headers_.find(name);
    return it == headers_.end() ? "" : it->second;
  }
  const std::string& body() const { return body_; }
  // Counts bytes off the socket, with the head and the chunk framing, so it is somewhat larger
  // than body().size().
  size_t received() const { return received_; }
  // Whether the reply's last chunk came: the server ended the stream.
  bool ended() const { return ended_; }

 private:
  // Does at most one poll and one recv. False means that nothing was added, through a timeout or
  // through the end; only the latter sets eof_, and a reset connection counts as an end too.
  bool fill(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    raw_.append(buf, static_cast<size_t>(n));
    received_ += static_cast<size_t>(n);
    return true;
  }
  // Moves whatever is complete from raw_ to body_ and leaves an unfinished head or chunk in raw_
  // for the next call, so it may be called at any time, however the bytes were split on arrival.
  void decode() {
    if (!head_done_) {
      size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      std::string head = raw_.substr(0, end);
      raw_.erase(0, end + 4);
      head_done_ = true;
      // In "HTTP/1.1 200 OK" the three status digits start at offset 9.
      status_ = std::stoi(head.substr(9, 3));
      // `at` stands on the line break before the next header, so the status line is skipped. The
      // head was cut before its blank line, which leaves the last header without a line break;
      // npos then takes the rest of the string.
      size_t at = head.find("\r\n");
      while (at != std::string::npos) {
        size_t next = head.find("\r\n", at + 2);
        std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos)
          headers_[line.substr(0, colon)] = std::string(TrimSpace(line.substr(colon + 1)));
        at = next;
      }
      chunked_ = header("Transfer-Encoding") == "chunked";
    }
    // Replies that are not chunked, as a short error reply may be, are taken as they come.
    if (!chunked_) {
      body_ += raw_;
      raw_.clear();
      return;
    }
    while (true) {
      size_t line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      // A chunk is taken only when whole. "5\r\nhello\r\n" has its first line break at 1 and size
      // 5, so 1 + 2 + 5 + 2 = 10 bytes must be there. Taking less would leave the next size line
      // misread.
      if (raw_.size() < line + 2 + size + 2) return;
      // The closing chunk "0\r\n\r\n" adds nothing to the body. It shows that the server finished
      // the reply properly, which a dropped connection does not.
      if (size == 0) ended_ = true;
      body_ += raw_.substr(line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  // The end of the connection; ended_ is the end of the reply. A kept-alive connection can have
  // the second without the first.
  bool eof_ = false;
  // Bytes received but not yet decoded.
  std::string raw_;
  bool head_done_ = false;
  bool chunked_ = false;
  bool ended_ = false;
  int status_ = 0;
  std::map<std::string, std::string> headers_;
  std::string body_;
  size_t received_ = 0;
};

// Counts matches that do not overlap, as the search resumes behind each one. `what` must not be
// empty, or the search would never advance.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Logins and their organisations as the organisations feature would give them.
class TestOrgs : public panel::CustomerOrgs {
 public:
  // An unknown login is a success with an empty organisation, not an error. OrgStatus answers an
  // unknown organisation in the same way.
  Result<std::string> OrgForLogin(const Context&, const std::string& login) override {
    auto it = org_of.find(login);
    return it == org_of.end() ? std::string() : it->second;
  }
  Result<std::string> OrgStatus(const Context&, const std::string& org) override {
    auto it = status_of.find(org);
    return it == status_of.end() ? std::string() : it->second;
  }
  std::map<std::string, std::string> org_of, status_of;
};

// Runs the node and stream route groups in the test console. live_, ping_, backlog_ and stopping_
// are read once, in installGroups; derived fixtures set them in their constructors, which
// googletest runs before SetUp. Setting them in a test body would come too late.
class StreamsTest : public FleetConsoleTest {
 protected:
  void SetUp() override {
    FleetConsoleTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // code below would go on with a store that may not exist.
    if (HasFatalFailure()) return;
    for (const char* name : {"alice", "bob", "carol"}) {
      Result<std::string> hash = auth::HashPassword("password-1");
      ASSERT_TRUE(hash.ok());
      ASSERT_TRUE(users::UserStore(*st_).CreateUser(ctx_, name, "", "", "customer", *hash, "test").ok());
    }
    // One login for each outcome on the portal stream: alice's organisation is active, bob's is
    // suspended, and carol's has no status entry.
    orgs_.org_of = {{"alice", "org_a"}, {"bob", "org_b"}, {"carol", "org_gone"}};
    orgs_.status_of = {{"org_a", "active"}, {"org_b", "suspended"}};
    alice_ = login("alice");
    bob_ = login("bob");
    carol_ = login("carol");
  }
  void installGroups(panel::Frame& frame) override {
    origins_ = std::make_unique<OriginStore>(*st_, nullptr);
    extensions_ = std::make_unique<marketplace::ExtensionStore>(*st_);
    compute_ = std::make_unique<compute::Gateway>(*origins_, *extensions_, nullptr);
    nodes_ = std::make_unique<NodesAPI>(*st_, clock_, SystemRandom(), "https://cp.example", nullptr, *compute_);
    StreamOptions o{.hub = live_ ? &hub_ : nullptr, .feed = live_ ? &feed_ : nullptr, .orgs = &orgs_};
    // Zero in ping_ or backlog_ means unset and keeps the StreamOptions defaults of 25 seconds and
    // 64 KiB.
    if (ping_.count() > 0) o.ping = ping_;
    if (backlog_ > 0) o.max_backlog = backlog_;
    o.stopping = stopping_;
    streams_ = std::make_unique<StreamsAPI>(*st_, o);
    ASSERT_TRUE(frame.Install(*nodes_).ok());
    ASSERT_TRUE(frame.Install(*streams_).ok());
  }
  // Returns once the request is sent, not once it is answered. Tests therefore wait for the first
  // bytes or the head before they publish, since a change published before the stream subscribes
  // would not reach it.
  std::unique_ptr<StreamClient> open(const std::string& path, const std::string& cookie, int rcvbuf = 0) {
    auto c = std::make_unique<StreamClient>(server_->addr(), path, cookie, rcvbuf);
    EXPECT_TRUE(c->connected());
    return c;
  }
  std::string nodeID(const std::string& name) {
    Result<fleet::Node> n = fleet::NodeStore(*st_, {}).CreateNode(ctx_, name, "", 0, 1, "", "", "t");
    EXPECT_TRUE(n.ok());
    return n.ok() ? n->ID : "";
  }
  static events::Change change(const std::string& id, const std::string& aggregate, const std::string& org = "") {
    // change("e1", "node") is named "node.changed", has the aggregate id "a_e1" and belongs to no
    // organisation.
    return {id, aggregate + ".changed", aggregate, "a_" + id, org, 1000};
  }
  // The bytes expected for one change. The JSON comes from the same encoder the program uses, so
  // comparisons with it pin the framing and the order, not the encoding of the fields.
  static std::string frame(const events::Change& c) { return "id: " + c.ID + "\ndata: " + json::Encode(c) + "\n\n"; }

  bool live_ = true;
  std::chrono::nanoseconds ping_{0};
  size_t backlog_ = 0;
  Context stopping_ = Context::Background();
  // The hub, the feed and orgs_ are declared before streams_ and so destroyed after it; streams_
  // keeps plain pointers to them.
  events::Hub hub_;
  events::Feed feed_;
  TestOrgs orgs_;
  std::unique_ptr<OriginStore> origins_;
  std::unique_ptr<marketplace::ExtensionStore> extensions_;
  std::unique_ptr<compute::Gateway> compute_;
  std::unique_ptr<NodesAPI> nodes_;
  std::unique_ptr<StreamsAPI> streams_;
  std::string alice_, bob_, carol_;
};

// Its sizeof includes the terminating zero, hence the "- 1" where its length is compared.
constexpr char kConnected[] = "retry: 3000\n: connected\n\n";

TEST(AggregateFilter, SplitsTrimsAndDropsEmptyItems) {
  EXPECT_EQ(aggregateFilter("node,,command"), (std::vector<std::string>{"node", "command"}));
  EXPECT_EQ(aggregateFilter(" node , group "), (std::vector<std::string>{"node", "group"}));
  EXPECT_TRUE(aggregateFilter("").empty());
  EXPECT_TRUE(aggregateFilter(" , ,").empty());
}

// Two streams share one feed, so the same five changes show both the filter and its absence. The
// empty item in "node,,command" must not turn into a filter that matches everything or nothing.
TEST_F(StreamsTest, ChangeStreamHeadersFirstBytesAndFilter) {
  auto filtered = open("/api/stream?aggregates=node,,command", viewer_);
  auto all = open("/api/stream?aggregates=", viewer_);
  for (StreamClient* c : {filtered.get(), all.get()}) {
    ASSERT_TRUE(c->ReadUntil([](const std::string& b) { return b.size() >= sizeof kConnected - 1; }));
    EXPECT_EQ(c->status(), 200);
    EXPECT_EQ(c->body(), kConnected) << "the first bytes, exactly";
    EXPECT_EQ(c->header("Content-Type"), "text/event-stream");
    EXPECT_EQ(c->header("Cache-Control"), "no-cache");
    // The server owns "Connection": on HTTP/1.1 keep-alive goes unsaid.
    EXPECT_NE(c->header("Connection"), "close");
    EXPECT_EQ(c->header("X-Accel-Buffering"), "no");
  }
  const std::vector<events::Change> sent = {change("e1", "group"), change("e2", "node", "org_a"),
                                            change("e3", "release"), change("e4", "command"), change("e5", "node")};
  for (const events::Change& c : sent) feed_.Publish(c);

  // Only e2, e4 and e5 have a wanted aggregate. Waiting for the length and then comparing every
  // byte also catches a leaked e1 or e3, as either would come before e5.
  std::string want_filtered = kConnected + frame(sent[1]) + frame(sent[3]) + frame(sent[4]);
  ASSERT_TRUE(filtered->ReadUntil([&](const std::string& b) { return b.size() >= want_filtered.size(); }));
  EXPECT_EQ(filtered->body(), want_filtered);
  EXPECT_NE(filtered->body().find(R"("org_id":"org_a")"), std::string::npos);
  std::string want_all = kConnected;
  for (const events::Change& c : sent) want_all += frame(c);
  ASSERT_TRUE(all->ReadUntil([&](const std::string& b) { return b.size() >= want_all.size(); }));
  EXPECT_EQ(all->body(), want_all);
}

TEST_F(StreamsTest, ACommittedNodeEventArrivesThroughTheEventTail) {
  auto [tail_ctx, stop_tail] = WithCancel(ctx_);
  config::Engine eng = EngineConfig();
  std::atomic<bool> following{false};
  auto tail = std::async(std::launch::async, [ctx = tail_ctx, eng, this, &following] {
    // The tail runs on its own thread until tail_ctx is cancelled. It uses `following` and the
    // fixture by reference, so it has to finish before the test returns.
    events::runEventTail(
        ctx, [&eng](const Context& c) { return store::dial(c, eng.DB, eng); },
        [this](const events::Change& c) { feed_.Publish(c); },
        [&following](const std::string& line) {
          // This log text is the only sign that the tail has opened. If its wording changes, the
          // loop below waits its full 200 × 50 ms = 10 s and then goes on.
          if (line.find("following the log") != std::string::npos) following = true;
        },
        SystemTime());
  });
  for (int i = 0; i < 200 && !following; ++i) std::this_thread::sleep_for(50ms);
  auto stream = open("/api/stream?aggregates=node", operator_);
  ASSERT_TRUE(stream->ReadUntil([](const std::string& b) { return b.starts_with(kConnected); }));

  // The tail delivers only what commits after it has opened; should its
  // first open fail, a later creation still arrives.
  std::string arrived;
  // Each try creates a node with a new name, n0, n1 and so on, and gives its event 2 s to arrive,
  // so the waiting adds up to 30 s at most.
  for (int i = 0; i < 15 && arrived.empty(); ++i) {
    Reply created = call("POST", "/api/nodes", operator_, nlohmann::json{{"name", "n" + std::to_string(i)}}.dump());
    ASSERT_EQ(created.status, 200) << created.body;
    // A creation's event names the node by its name.
    const std::string name = "\"aggregate_id\":\"n" + std::to_string(i) + "\"";
    // The closing quote in `name` matters: without it, n1 would also match n10.
    if (stream->ReadUntil([&](const std::string& b) { return b.find(name) != std::string::npos; }, 2s)) arrived = name;
  }
  // The tail is stopped before the result is asserted, so a failed assertion does not leave it
  // running. The wait ends only after the cancellation.
  stop_tail();
  tail.wait();
  ASSERT_FALSE(arrived.empty()) << stream->body();
  const std::string& body = stream->body();
  size_t at = body.find("id: ");
  ASSERT_NE(at, std::string::npos);
  size_t data = body.find("\ndata: ", at);
  ASSERT_NE(data, std::string::npos);
  // "\ndata: " is 7 characters long, so the JSON runs from data + 7 to the blank line that ends
  // the event. The id likewise starts 4 characters after `at`, behind "id: ".
  nlohmann::json doc = nlohmann::json::parse(body.substr(data + 7, body.find("\n\n", data) - data - 7));
  EXPECT_EQ(doc["aggregate"], "node");
  EXPECT_EQ(body.substr(at + 4, data - at - 4), doc["id"]) << "the id line carries the change's id";
}

TEST_F(StreamsTest, NodeStreamCarriesHubEventsAndUnsubscribesWhenTheClientGoes) {
  // An unknown node gets an ordinary JSON error, not a stream; the closing brace shows that the
  // small body is complete.
  auto unknown = open("/api/nodes/missing/stream", viewer_);
  ASSERT_TRUE(unknown->ReadUntil([](const std::string& b) { return b.find("}") != std::string::npos; }));
  EXPECT_EQ(unknown->status(), 404);
  EXPECT_EQ(nlohmann::json::parse(unknown->body())["error"], "no such node");
  EXPECT_EQ(unknown->header("Content-Type"), "application/json");

  const std::string id = nodeID("edge");
  auto stream = open("/api/nodes/" + id + "/stream", viewer_);
  ASSERT_TRUE(stream->ReadHead());
  EXPECT_EQ(stream->status(), 200);
  EXPECT_EQ(stream->header("Content-Type"), "text/event-stream");
  // The subscription has to exist by the time the head arrives, otherwise the publishes below
  // could be lost.
  EXPECT_TRUE(hub_.Watched(id));
  // The other node's event goes first, so if it leaked it would stand before the expected bytes
  // and break the comparison.
  hub_.Publish("other", events::Event{json::Raw{"{}"}, json::Raw{"{}"}, 1});
  hub_.Publish(id, events::Event{json::Raw{R"({"ts":5000,"cpu_pct":7})"}, json::Raw{R"({"cpu_count":2})"}, 5});
  const std::string want = R"(data: {"point":{"ts":5000,"cpu_pct":7},"snapshot":{"cpu_count":2},"updated":5})"
                           "\n\n";
  ASSERT_TRUE(stream->ReadUntil([&](const std::string& b) { return b.size() >= want.size(); }));
  EXPECT_EQ(stream->body(), want) << "no retry, connected or id lines on a node stream";

  stream->Close();
  bool unwatched = false;
  // The server notices the closed socket in its own time, so the test polls for up to 100 × 50 ms
  // = 5 s.
  for (int i = 0; i < 100 && !unwatched; ++i) {
    unwatched = !hub_.Watched(id);
    if (!unwatched) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(unwatched) << "a closed client's subscription is cancelled";
}

TEST_F(StreamsTest, PortalStreamCarriesOnlyItsOrganisation) {
  auto staff = open("/api/portal/stream", operator_);
  ASSERT_TRUE(staff->ReadUntil([](const std::string& b) { return b.find("}") != std::string::npos; }));
  EXPECT_EQ(staff->status(), 403);
  EXPECT_EQ(nlohmann::json::parse(staff->body())["error"], "not a customer account");
  auto suspended = open("/api/portal/stream", bob_);
  ASSERT_TRUE(suspended->ReadUntil([](const std::string& b) { return b.find("}") != std::string::npos; }));
  EXPECT_EQ(suspended->status(), 403);
  EXPECT_EQ(nlohmann::json::parse(suspended->body())["error"], "this account is suspended \u2014 contact the vendor");
  // A login whose organisation has no row left streams nothing.
  auto vanished = open("/api/portal/stream", carol_);
  ASSERT_TRUE(vanished->ReadUntil([](const std::string& b) { return b.find("}") != std::string::npos; }));
  EXPECT_EQ(vanished->status(), 403);
  EXPECT_EQ(nlohmann::json::parse(vanished->body())["error"], "not a customer account");
  EXPECT_EQ(call("GET", "/api/stream", alice_).status, 403) << "a customer gets no staff stream";

  auto portal = open("/api/portal/stream", alice_);
  ASSERT_TRUE(portal->ReadUntil([](const std::string& b) { return b.starts_with(kConnected); }));
  const events::Change mine = change("e3", "subscription", "org_a");
  // Three changes that must not pass come before the one that must: one without an organisation,
  // one of another organisation, and one of org_a2, which a comparison by prefix would mistake for
  // org_a.
  feed_.Publish(change("e1", "node"));
  feed_.Publish(change("e2", "subscription", "org_b"));
  feed_.Publish(change("e4", "subscription", "org_a2"));
  feed_.Publish(mine);
  const std::string want = kConnected + frame(mine);
  ASSERT_TRUE(portal->ReadUntil([&](const std::string& b) { return b.size() >= want.size(); }));
  EXPECT_EQ(portal->body(), want);
}

class QuickPingStreamsTest : public StreamsTest {
 protected:
  QuickPingStreamsTest() { ping_ = 100ms; }
};

TEST_F(QuickPingStreamsTest, AnIdleStreamIsPinged) {
  auto stream = open("/api/stream", viewer_);
  auto node = open("/api/nodes/" + nodeID("edge") + "/stream", viewer_);
  // Three pings at 100 ms need about 0.3 s; the 20 s limit only allows for a slow machine.
  ASSERT_TRUE(stream->ReadUntil([](const std::string& b) { return occurrences(b, ": ping\n\n") >= 3; }, 20s));
  EXPECT_TRUE(stream->body().starts_with(std::string(kConnected) + ": ping\n\n")) << stream->body();
  ASSERT_TRUE(node->ReadUntil([](const std::string& b) { return occurrences(b, ": ping\n\n") >= 2; }, 20s));
  // A node stream has no connected line, so its first bytes are the ping itself.
  EXPECT_TRUE(node->body().starts_with(": ping\n\n"));
}

class StoppingStreamsTest : public StreamsTest {
 protected:
  // Replaces the never-ending default before installGroups copies stopping_ into the options;
  // stop_ then ends the context that the streams hold.
  StoppingStreamsTest() { std::tie(stopping_, stop_) = WithCancel(Context::Background()); }
  CancelFunc stop_;
};

TEST_F(StoppingStreamsTest, TheEnginesShutdownEndsEveryOpenStream) {
  const std::string id = nodeID("edge");
  auto changes = open("/api/stream", viewer_);
  auto node = open("/api/nodes/" + id + "/stream", viewer_);
  // Exact equality works here because the default ping of 25 s leaves an idle body unchanged.
  ASSERT_TRUE(changes->ReadUntil([](const std::string& b) { return b == kConnected; }));
  ASSERT_TRUE(node->ReadHead());
  EXPECT_FALSE(changes->ended());
  stop_();
  for (StreamClient* c : {changes.get(), node.get()}) {
    // Checks for the closing chunk, so a connection that was merely cut off does not pass as an
    // orderly end.
    EXPECT_TRUE(c->ReadUntil([c](const std::string&) { return c->ended(); })) << c->body();
  }
  bool unwatched = false;
  for (int i = 0; i < 100 && !unwatched; ++i) {
    unwatched = !hub_.Watched(id);
    if (!unwatched) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(unwatched) << "an ended stream's subscription is cancelled";
  // One that starts while the engine stops ends at once.
  auto late = open("/api/stream", viewer_);
  EXPECT_TRUE(late->ReadUntil([&late](const std::string&) { return late->ended(); }));
}

class NoLiveUpdatesTest : public StreamsTest {
 protected:
  NoLiveUpdatesTest() { live_ = false; }
};

// The missing node still answers 404 here, so the node is looked up before the absent hub is
// reported.
TEST_F(NoLiveUpdatesTest, StreamsAnswer503) {
  const std::string id = nodeID("edge");
  struct Case {
    std::string path, cookie;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"/api/stream", viewer_, 503, "live updates unavailable"},
      {"/api/nodes/" + id + "/stream", viewer_, 503, "live updates unavailable"},
      {"/api/nodes/missing/stream", viewer_, 404, "no such node"},
      {"/api/portal/stream", alice_, 503, "live updates unavailable"},
  };
  for (const Case& c : cases) {
    Reply r = call("GET", c.path, c.cookie);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body["error"], c.error) << c.path;
  }
}

class SmallBacklogStreamsTest : public StreamsTest {
 protected:
  SmallBacklogStreamsTest() { backlog_ = 16 * 1024; }
};

// A client that stops reading: the publisher goes on, the engine keeps at
// most its backlog (plus what the sockets hold), and the stream still
// works once the client reads again.
TEST_F(SmallBacklogStreamsTest, AReaderThatStopsLosesChangesInsteadOfGrowingMemory) {
  // The small receive buffer makes the sockets fill early, so that the stream's own 16 KiB backlog
  // is what gets tested.
  auto stalled = open("/api/stream", viewer_, 16 * 1024);
  ASSERT_TRUE(stalled->ReadUntil([](const std::string& b) { return b.starts_with(kConnected); }));
  const std::string big(1000, 'x');
  constexpr int kChanges = 20000;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kChanges; ++i) {
    feed_.Publish({"e" + std::to_string(i), "node.changed", "node", big, "", i});
    // Batches below the subscription's room, so that what is dropped is
    // dropped by the stream's backlog, not by a full channel.
    if (i % 32 == 31) std::this_thread::sleep_for(1ms);
  }
  // Publishing must not wait for the stalled reader. The pauses account for about 20000 / 32 = 625
  // sleeps of 1 ms, far below the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  // Empties the backlog before the last change is published; with the backlog still full, that
  // change could be dropped like the others.
  stalled->Drain(1s);
  // An estimate: 1000 bytes of id plus about 100 for the rest of an event, times 20000, is 22 MB.
  // The client may have received less than a third of it, about 7.3 MB.
  const size_t sent_bytes = static_cast<size_t>(kChanges) * (big.size() + 100);
  EXPECT_LT(stalled->received(), sent_bytes / 3) << "the engine buffered far more than its backlog";
  // Guards against passing for the wrong reason: a stream that had died would also have delivered
  // little.
  EXPECT_GT(occurrences(stalled->body(), "id: "), 0u);

  feed_.Publish(change("after", "node"));
  EXPECT_TRUE(stalled->ReadUntil([](const std::string& b) { return b.find("id: after\n") != std::string::npos; }))
      << "the stream goes on once the client reads";
}

}  // namespace
}  // namespace quarnel::fleet
