#include "certificates/manager.h"

#include <fcntl.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/openssl.h"
#include "base/process.h"
#include "certificates/state.h"
#include "certificates/testing_certificates.h"

namespace quarnel::certificates {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kHost[] = "shop.example.com";
constexpr char kChallenge[] = "_acme-challenge.shop.example.com";
constexpr int64_t kDay = 24 * 3600 * 1000;

http::testing::TestCA NewCA() {
  Result<http::testing::TestCA> ca = http::testing::TestCA::Generate();
  EXPECT_TRUE(ca.ok()) << ca.error().message();
  return ca.value_or(http::testing::TestCA());
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "certificates-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/certificates/hosted";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Manager M() {
    Manager m;
    m.Dir = dir_;
    m.Scope = "sub_1";
    m.Provider = &issuer_;
    m.Now = &time_;
    return m;
  }
  EnsureResult Ensure(const std::string& host = kHost) { return M().Ensure(ctx_, host, &dns_); }

  std::string StatePath(const std::string& host = kHost) const { return dir_ + "/" + StateFileName("sub_1", host); }
  State ReadState(const std::string& host = kHost) const {
    Result<std::string> text = ReadFile(StatePath(host));
    EXPECT_TRUE(text.ok()) << text.error().message();
    State s;
    EXPECT_FALSE(DecodeState(text.value_or(""), s));
    return s;
  }
  std::string FileText(const std::string& path) const { return ReadFile(path).value_or("<unreadable>"); }

  // A certificate issued at the fake clock's current time.
  Material Issued() {
    EnsureResult r = Ensure();
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_FALSE(r.material.CertPEM.empty());
    return r.material;
  }

  std::string root_, dir_;
  Context ctx_ = Context::Background();
  FakeTimeSource time_;
  http::testing::TestCA ca_ = NewCA();
  testing::TestIssuer issuer_{ca_, time_};
  testing::RecordingDNS dns_;
};

TEST_F(ManagerTest, IssuesOnceThenServesFromTheState) {
  EnsureResult r = Ensure();
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.material.Issuer, testing::kTestIssuerID);
  EXPECT_EQ(r.material.Reference, "order-1");
  EXPECT_TRUE(r.material.Leaf(kHost, time_.NowMillis()).ok());
  EXPECT_THAT(dns_.Calls(), ElementsAre(std::string("present ") + kChallenge + " proof-1",
                                        std::string("ready ") + kChallenge + " proof-1",
                                        std::string("remove ") + kChallenge + " proof-1"));
  State s = ReadState();
  ASSERT_TRUE(s.Current);
  EXPECT_EQ(*s.Current, r.material);
  EXPECT_FALSE(s.Pending);
  EXPECT_EQ(s.RetryAt, 0);

  time_.Advance(std::chrono::hours(24));
  EnsureResult again = Ensure();
  ASSERT_FALSE(again.error);
  EXPECT_EQ(again.material, r.material);
  EXPECT_EQ(issuer_.Begins().size(), 1u);
  EXPECT_EQ(dns_.Calls().size(), 3u);
}

// The request carries one DNS name and nothing else, signed with the new
// P-256 key that the certificate is issued for; the result verifies against
// the authority with the openssl tool.
TEST_F(ManagerTest, IssuedCertificateVerifiesWithOpenSSL) {
  testing::TestIssuer issuer(ca_, SystemTime());
  Manager m = M();
  m.Provider = &issuer;
  m.Now = nullptr;
  EnsureResult r = m.Ensure(ctx_, kHost, &dns_);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_THAT(r.material.KeyPEM, StartsWith("-----BEGIN PRIVATE KEY-----\n"));

  ASSERT_EQ(issuer.Begins().size(), 1u);
  const std::string der = issuer.Begins()[0];
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::Ptr<X509_REQ> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_ecdsa_with_SHA256);
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  ASSERT_NE(pub, nullptr);
  char group[32] = {};
  size_t group_len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &group_len), 1);
  EXPECT_STREQ(group, "prime256v1");
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  ASSERT_NE(exts, nullptr);
  ASSERT_EQ(sk_X509_EXTENSION_num(exts), 1);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(exts, 0)));
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  int type = 0;
  auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
  EXPECT_EQ(type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)), kHost);
  GENERAL_NAMES_free(names);

  const std::string ca_file = root_ + "/ca.pem", leaf_file = root_ + "/leaf.pem";
  ASSERT_FALSE(WriteFileAtomic(ca_file, ca_.cert_pem()));
  ASSERT_FALSE(WriteFileAtomic(leaf_file, r.material.CertPEM));
  RunOptions run;
  run.argv = {"openssl", "verify", "-CAfile", ca_file, "-verify_hostname", kHost, leaf_file};
  RunResult verify = RunProgram(run);
  EXPECT_FALSE(verify.error) << verify.output;
  EXPECT_EQ(verify.output, leaf_file + ": OK\n");
}

TEST_F(ManagerTest, HostNamesAndRefusals) {
  issuer_.FailBegin(Error::New("issuer down"));
  struct Case {
    const char* in;
    const char* file_host;  // null: refused
  } cases[] = {
      {"Shop.Example.COM.", "shop.example.com"},
      {"shop.example.com..", "shop.example.com."},
      {"localhost", nullptr},
      {"*.example.com", nullptr},
      {"shop example.com", nullptr},
      {"shop/example.com", nullptr},
      {"shop.example.com\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::error_code ec;
    fs::remove_all(root_ + "/certificates", ec);
    EnsureResult r = Ensure(c.in);
    if (c.file_host == nullptr) {
      EXPECT_EQ(r.error, ErrNotConcreteHost);
      EXPECT_FALSE(fs::exists(root_ + "/certificates"));
      continue;
    }
    EXPECT_EQ(r.error.message(), "issuer down");
    std::vector<std::string> states;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() == ".json") states.push_back(e.path().filename());
    }
    EXPECT_THAT(states, ElementsAre(StateFileName("sub_1", c.file_host)));
    EXPECT_EQ(ReadState(c.file_host).Host, c.file_host);
    EXPECT_EQ(M().Exists(c.in).value_or(false), true);
  }

  Manager no_issuer = M();
  no_issuer.Provider = nullptr;
  for (EnsureResult r : {no_issuer.Ensure(ctx_, kHost, &dns_), M().Ensure(ctx_, kHost, nullptr)}) {
    EXPECT_EQ(r.error, ErrUnavailable);
  }
  EXPECT_FALSE(fs::exists(root_ + "/certificates"));
  EXPECT_EQ(M().Exists(kHost).value_or(true), false);
}

TEST_F(ManagerTest, RenewsAtTheWindowBoundary) {
  struct Case {
    int64_t lifetime, window;
  } cases[] = {{90 * kDay, 30 * kDay}, {9 * kDay, 3 * kDay}, {120 * kDay, 30 * kDay}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lifetime / kDay);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    const size_t begun = issuer_.Begins().size();
    const int64_t t0 = time_.NowMillis();
    issuer_.SetLifetime(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(c.lifetime)));
    const Material first = Issued();
    const int64_t not_after = t0 - std::chrono::milliseconds(testing::kBackdate).count() + c.lifetime;

    time_.Set(not_after - c.window - 1);
    EnsureResult served = Ensure();
    EXPECT_FALSE(served.error);
    EXPECT_EQ(served.material, first);
    EXPECT_EQ(issuer_.Begins().size(), begun + 1);

    time_.Set(not_after - c.window);
    EnsureResult renewed = Ensure();
    ASSERT_FALSE(renewed.error) << renewed.error.message();
    EXPECT_NE(renewed.material.CertPEM, first.CertPEM);
    EXPECT_EQ(issuer_.Begins().size(), begun + 2);
  }
}

TEST_F(ManagerTest, OldCertificateServesWhileRenewalWaits) {
  const Material old = Issued();
  dns_.SetReady(false);
  time_.Advance(std::chrono::hours(24 * 61));
  EnsureResult r = Ensure();
  EXPECT_EQ(r.error, ErrPending);
  EXPECT_EQ(r.material, old);
  State s = ReadState();
  EXPECT_EQ(s.Current, old);
  ASSERT_TRUE(s.Pending && s.Pending->Order);

  dns_.SetReady(true);
  EnsureResult renewed = Ensure();
  ASSERT_FALSE(renewed.error);
  EXPECT_NE(renewed.material, old);
  EXPECT_EQ(ReadState().Current, renewed.material);
}

TEST_F(ManagerTest, FailedBeginBacksOffAMinuteAndKeepsTheRequest) {
  const Error down = Error::New("issuer down");
  issuer_.FailBegin(down);
  EnsureResult r = Ensure();
  EXPECT_EQ(r.error, down);
  EXPECT_EQ(r.material, Material());
  EXPECT_EQ(ReadState().RetryAt, time_.NowMillis() + 60000);

  time_.Advance(std::chrono::seconds(59));
  EXPECT_EQ(Ensure().error, ErrPending);
  EXPECT_EQ(issuer_.Begins().size(), 1u);

  time_.Advance(std::chrono::seconds(2));
  issuer_.FailBegin(Error());
  EnsureResult issued = Ensure();
  ASSERT_FALSE(issued.error) << issued.error.message();
  ASSERT_EQ(issuer_.Begins().size(), 2u);
  EXPECT_EQ(issuer_.Begins()[1], issuer_.Begins()[0]);
}

TEST_F(ManagerTest, RejectionWithdrawsProofAndStartsOverAfterAnHour) {
  issuer_.FailFinish(Errorf("issuer: %w", ErrRejected));
  EnsureResult r = Ensure();
  EXPECT_TRUE(Is(r.error, ErrRejected));
  EXPECT_THAT(dns_.Calls(),
              ElementsAre(HasSubstr("present"), HasSubstr("ready"), std::string("remove ") + kChallenge + " proof-1"));
  State s = ReadState();
  EXPECT_FALSE(s.Pending);
  EXPECT_EQ(s.RetryAt, time_.NowMillis() + 3600 * 1000);

  time_.Advance(std::chrono::seconds(3599));
  EXPECT_EQ(Ensure().error, ErrPending);
  EXPECT_EQ(issuer_.Begins().size(), 1u);

  time_.Advance(std::chrono::seconds(1));
  issuer_.FailFinish(Error());
  ASSERT_FALSE(Ensure().error);
  ASSERT_EQ(issuer_.Begins().size(), 2u);
  EXPECT_NE(issuer_.Begins()[1], issuer_.Begins()[0]);
}

TEST_F(ManagerTest, UnusableOrderIsNotKept) {
  const std::string other = "_acme-challenge.other.example.com";
  struct Case {
    const char* name;
    std::function<void(Order&)> edit;
    Error want;
  } cases[] = {
      {"another host",
       [&](Order& o) {
         o.Challenges = {{other, "v"}};
       },
       ErrChallengeOutsideHost},
      {"the bare host",
       [&](Order& o) {
         o.Challenges = {{kHost, "v"}};
       },
       ErrChallengeOutsideHost},
      {"empty value",
       [&](Order& o) {
         o.Challenges = {{kChallenge, ""}};
       },
       ErrChallengeOutsideHost},
      {"second one outside",
       [&](Order& o) {
         o.Challenges = {{kChallenge, "v"}, {other, "v"}};
       },
       ErrChallengeOutsideHost},
      {"no url", [&](Order& o) { o.URL.clear(); }, ErrEmptyOrder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    const size_t begun = issuer_.Begins().size();
    issuer_.EditOrders(c.edit);
    EXPECT_EQ(Ensure().error, c.want);
    EXPECT_THAT(dns_.Calls(), IsEmpty());
    State s = ReadState();
    ASSERT_TRUE(s.Pending);
    EXPECT_FALSE(s.Pending->Order);
    EXPECT_EQ(s.RetryAt, time_.NowMillis() + 60000);

    issuer_.EditOrders(nullptr);
    time_.Advance(std::chrono::seconds(59));
    EXPECT_EQ(Ensure().error, ErrPending);
    time_.Advance(std::chrono::seconds(1));
    EXPECT_FALSE(Ensure().error);
    EXPECT_EQ(issuer_.Begins().size(), begun + 2);
    dns_.ClearCalls();
  }
}

TEST_F(ManagerTest, ChallengesArePresentedOneAfterAnother) {
  issuer_.EditOrders([](Order& o) { o.Challenges = {{kChallenge, "first"}, {kChallenge, "second"}}; });
  dns_.SetReady("first", false);
  EnsureResult r = Ensure();
  EXPECT_EQ(r.error, ErrPending);
  EXPECT_THAT(dns_.Calls(), ElementsAre(std::string("present ") + kChallenge + " first",
                                        std::string("ready ") + kChallenge + " first"));
  EXPECT_EQ(issuer_.Finishes(), 0);

  dns_.ClearCalls();
  dns_.SetReady("first", true);
  ASSERT_FALSE(Ensure().error);
  EXPECT_THAT(dns_.Calls(), ElementsAre(HasSubstr("present"), HasSubstr("ready"), HasSubstr("present"),
                                        HasSubstr("ready"), HasSubstr("remove"), HasSubstr("remove")));
  EXPECT_EQ(issuer_.Begins().size(), 1u);
}

TEST_F(ManagerTest, OtherFinishErrorsRetryAtOnce) {
  const Error busy = Error::New("issuer busy");
  issuer_.FailFinish(busy);
  EXPECT_EQ(Ensure().error, busy);
  EXPECT_EQ(Ensure().error, busy);
  EXPECT_EQ(issuer_.Finishes(), 2);
  State s = ReadState();
  ASSERT_TRUE(s.Pending && s.Pending->Order);
  EXPECT_EQ(s.RetryAt, 0);

  issuer_.FailFinish(Error());
  EXPECT_FALSE(Ensure().error);
  EXPECT_EQ(issuer_.Begins().size(), 1u);
}

TEST_F(ManagerTest, LeafForAnotherHostIsRefusedAndTheOrderKept) {
  issuer_.SignFor("other.example.com");
  EnsureResult r = Ensure();
  EXPECT_EQ(r.error.message(), "issuer certificate validation: certificate is not valid for \"shop.example.com\"");
  State s = ReadState();
  EXPECT_FALSE(s.Current);
  ASSERT_TRUE(s.Pending && s.Pending->Order);

  issuer_.SignFor("");
  EXPECT_FALSE(Ensure().error);
  EXPECT_EQ(issuer_.Begins().size(), 1u);
}

TEST_F(ManagerTest, FailedWithdrawalIsRepairedByTheNextCall) {
  const Error dns_down = Error::New("dns down");
  dns_.FailRemove(dns_down);
  EnsureResult r = Ensure();
  EXPECT_EQ(r.error, dns_down);
  EXPECT_EQ(r.material, Material());
  State s = ReadState();
  ASSERT_TRUE(s.Current);
  ASSERT_TRUE(s.Pending && s.Pending->Order);

  dns_.FailRemove(Error());
  EnsureResult repaired = Ensure();
  ASSERT_FALSE(repaired.error);
  EXPECT_EQ(issuer_.Begins().size(), 1u);
  EXPECT_EQ(issuer_.Finishes(), 2);
  s = ReadState();
  EXPECT_FALSE(s.Pending);
  EXPECT_EQ(s.Current, repaired.material);
}

TEST_F(ManagerTest, FailedStateWriteReturnsTheCertificateCurrentAtTheStart) {
  const Material old = Issued();
  time_.Advance(std::chrono::hours(24 * 61));
  // Replacing the state file by a directory makes the rename fail, for
  // root as for anyone else.
  issuer_.OnBegin([&] {
    fs::remove(StatePath());
    fs::create_directory(StatePath());
  });
  EnsureResult r = Ensure();
  EXPECT_THAT(r.error.message(), StartsWith("rename " + StatePath() + ": "));
  EXPECT_EQ(r.material, old);
}

TEST_F(ManagerTest, CleanupRetiresRevokesAndForgets) {
  const Material issued = Issued();
  ASSERT_FALSE(M().Cleanup(ctx_, kHost, &dns_));
  EXPECT_THAT(issuer_.Revoked(), ElementsAre(issued));
  EXPECT_EQ(M().Exists(kHost).value_or(false), true);
  EnsureResult r = Ensure();
  EXPECT_EQ(r.error, ErrRetired);
  EXPECT_EQ(r.material, Material());
  State s = ReadState();
  EXPECT_TRUE(s.Retired);
  EXPECT_FALSE(s.Current);
  EXPECT_FALSE(s.Pending);

  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(StatePath().c_str(), &before), 0);
  ASSERT_FALSE(M().Cleanup(ctx_, kHost, &dns_));
  ASSERT_EQ(::stat(StatePath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(issuer_.Revoked().size(), 1u);
}

TEST_F(ManagerTest, CleanupOfAMissingDirectoryCreatesNothing) {
  EXPECT_FALSE(M().Cleanup(ctx_, kHost, nullptr));
  EXPECT_FALSE(fs::exists(root_ + "/certificates"));
}

TEST_F(ManagerTest, CleanupOfAStoredOrderNeedsDNSButRetiresFirst) {
  dns_.SetReady(false);
  EXPECT_EQ(Ensure().error, ErrPending);
  EXPECT_EQ(M().Cleanup(ctx_, kHost, nullptr), ErrCleanupNeedsDNS);
  State s = ReadState();
  EXPECT_TRUE(s.Retired);
  ASSERT_TRUE(s.Pending && s.Pending->Order);
  EXPECT_EQ(Ensure().error, ErrRetired);

  dns_.ClearCalls();
  ASSERT_FALSE(M().Cleanup(ctx_, kHost, &dns_));
  EXPECT_THAT(dns_.Calls(), ElementsAre(std::string("remove ") + kChallenge + " proof-1"));
  EXPECT_FALSE(ReadState().Pending);
}

TEST_F(ManagerTest, CleanupWithoutAnIssuerKeepsTheCertificateToRevokeLater) {
  const Material issued = Issued();
  Manager no_issuer = M();
  no_issuer.Provider = nullptr;
  EXPECT_EQ(no_issuer.Cleanup(ctx_, kHost, &dns_), ErrUnavailable);
  State s = ReadState();
  EXPECT_TRUE(s.Retired);
  EXPECT_EQ(s.Current, issued);

  ASSERT_FALSE(M().Cleanup(ctx_, kHost, &dns_));
  EXPECT_THAT(issuer_.Revoked(), ElementsAre(issued));
  EXPECT_FALSE(ReadState().Current);
}

TEST_F(ManagerTest, ForeignOrUnreadableStateIsNeverUsedOrChanged) {
  ASSERT_FALSE(Ensure("other.example.com").error);  // makes the directory
  struct Case {
    const char* name;
    std::string text;
    Error ensure, cleanup;  // cleanup: empty when only its text is known
  } cases[] = {
      {"another scope", EncodeState(State{kHost, "sub_2"}), ErrOwnershipMismatch, ErrOwnershipMismatch},
      {"another host", EncodeState(State{"other.example.com", "sub_1"}), ErrOwnershipMismatch, ErrOwnershipMismatch},
      {"not JSON", "{\"host\":", ErrStateUnreadable, json::ErrSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(WriteFileAtomic(StatePath(), c.text));
    EnsureResult r = Ensure();
    EXPECT_EQ(r.error, c.ensure);
    EXPECT_EQ(r.material, Material());
    Error cleaned = M().Cleanup(ctx_, kHost, &dns_);
    EXPECT_TRUE(Is(cleaned, c.cleanup)) << cleaned.message();
    EXPECT_EQ(FileText(StatePath()), c.text);
  }
  EXPECT_EQ(issuer_.Begins().size(), 1u);
  EXPECT_TRUE(issuer_.Revoked().empty());
}

TEST_F(ManagerTest, FileModes) {
  Issued();
  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(root_ + "/certificates"), 0700u);
  EXPECT_EQ(mode(dir_), 0700u);
  EXPECT_EQ(mode(StatePath()), 0600u);
  EXPECT_EQ(mode(StatePath() + ".lock"), 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre(StateFileName("sub_1", kHost), StateFileName("sub_1", kHost) + ".lock"));
}

TEST_F(ManagerTest, EightThreadsOneBegin) {
  constexpr int kThreads = 8;
  std::vector<EnsureResult> results(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = Ensure();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(issuer_.Begins().size(), 1u);
  for (const EnsureResult& r : results) {
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.material, results[0].material);
  }
  EXPECT_FALSE(results[0].material.CertPEM.empty());
}

TEST_F(ManagerTest, BusyLockGivesUpAtTheBudget) {
  ASSERT_FALSE(Ensure().error);
  int fd = ::open((StatePath() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  Manager m = M();
  m.Budget = std::chrono::milliseconds(200);
  m.LockPoll = std::chrono::milliseconds(10);
  EnsureResult r = m.Ensure(ctx_, kHost, &dns_);
  EXPECT_TRUE(Is(r.error, ErrDeadlineExceeded)) << r.error.message();
  EXPECT_EQ(r.material, Material());
  EXPECT_TRUE(Is(m.Cleanup(ctx_, kHost, &dns_), ErrDeadlineExceeded));
  ::close(fd);
  EXPECT_FALSE(m.Ensure(ctx_, kHost, &dns_).error);
}

// A line the child wrote on fd, without its line feed.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Another process holds the lock across its issuer call; this one waits for
// it and then serves what the other issued, without an issuer call of its
// own.
TEST_F(ManagerTest, SecondProcessWaitsAndReadsTheFirstsState) {
  ProcessOptions opts;
  opts.argv = {CERTIFICATES_LOCK_HOLDER, dir_, "sub_1", kHost};
  opts.in = Stdio::Pipe();
  opts.out = Stdio::Pipe();
  Result<Process> child = Process::Start(opts);
  ASSERT_TRUE(child.ok()) << child.error().message();
  ASSERT_EQ(ReadLine(child->stdout_fd()), "begun");

  testing::TestIssuer issuer(ca_, SystemTime());
  Manager m = M();
  m.Provider = &issuer;
  m.Now = nullptr;
  Manager impatient = m;
  impatient.Budget = std::chrono::milliseconds(100);
  impatient.LockPoll = std::chrono::milliseconds(10);
  EXPECT_TRUE(Is(impatient.Ensure(ctx_, kHost, &dns_).error, ErrDeadlineExceeded));

  child->CloseStdin();
  EnsureResult r = m.Ensure(ctx_, kHost, &dns_);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(ReadLine(child->stdout_fd()), "issued " + ossl::Sha256Hex(r.material.CertPEM));
  Result<ExitStatus> status = child->Wait(ctx_);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->ok()) << status->String();
  EXPECT_TRUE(issuer.Begins().empty());
  EXPECT_THAT(dns_.Calls(), IsEmpty());
}

}  // namespace
}  // namespace quarnel::certificates
