/*
 * Plays the client against ScramExchange, first with the published example and then with computed
 * messages. ClientFinalFor derives a valid final message from the password and the server's reply,
 * making its own HMAC, key derivation and digest calls to OpenSSL. Tests then vary the password,
 * the login or the message text to see which of the two errors comes back.
 */
#include "dovrin-db-server/wire/scram.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/encoding.h"

namespace quarnel::dovrindb_server::wire {
namespace {

// RFC 7677, section 3.
constexpr char kClientFirst[] = "n,,n=user,r=rOprNGfwEbeRWgbNEkqO";
constexpr char kServerNonce[] = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
// Begins with the client's nonce, followed directly by kServerNonce, as ClientFirst joins them.
constexpr char kServerFirst[] =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
constexpr char kClientFinal[] =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr char kServerFinal[] = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// Salt and iteration count must equal those in kServerFirst, or neither the reply nor the proof
// would match.
ScramVerifier PencilVerifier() { return MakeVerifier("pencil", *Base64Decode("W22ZaJ0SNY7soEsUEjb6gQ=="), 4096); }

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
       &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The client's side of the exchange, as a client computes it from the password.
std::string ClientFinalFor(std::string_view password, std::string_view client_first_bare, std::string_view server_first,
                           std::string_view gs2 = "n,,") {
  // Takes the first "x=" in the message and reads up to the next comma. This works because the
  // nonces used here hold no '=' that could be mistaken for an attribute.
  auto attr = [&](char name) {
    size_t at = server_first.find(std::string(1, name) + "=");
    size_t end = server_first.find(',', at);
    // The iteration count comes last with no comma after it, so npos takes the rest of the string.
    return std::string(server_first.substr(at + 2, end == std::string_view::npos ? end : end - at - 2));
  };
  std::string salt = *Base64Decode(attr('s'));
  int iterations = std::stoi(attr('i'));
  unsigned char salted[32];
  // The salted password is the root of the client key; its hash below is what the server holds as
  // stored_key.
  PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    int(salt.size()), iterations, EVP_sha256(), 32, salted);
  std::string client_key = Hmac(std::string_view(reinterpret_cast<char*>(salted), 32), "Client Key");
  unsigned char stored[32];
  unsigned int len = 0;
  EVP_Digest(client_key.data(), client_key.size(), stored, &len, EVP_sha256(), nullptr);
  // The header is repeated in Base64, so gs2 must be the one sent in the first message or the
  // server refuses the binding.
  std::string without_proof = "c=" + Base64Encode(gs2) + ",r=" + attr('r');
  std::string auth = std::string(client_first_bare) + "," + std::string(server_first) + "," + without_proof;
  std::string sig = Hmac(std::string_view(reinterpret_cast<char*>(stored), 32), auth);
  std::string proof(32, '\0');
  // Hides the client key under the signature; the server, able to compute the same signature,
  // reverses this.
  for (int i = 0; i < 32; i++) proof[i] = char(client_key[i] ^ sig[i]);
  return without_proof + ",p=" + Base64Encode(proof);
}

TEST(Scram, KnownAnswerFromRfc7677) {
  // The fixed nonce makes the replies repeatable. With a verifier given, the login and secret
  // arguments have no effect.
  ScramExchange ex(PencilVerifier(), "user", "secret", kServerNonce);
  auto first = ex.ClientFirst(kClientFirst);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, kServerFirst);
  auto final_msg = ex.ClientFinal(kClientFinal);
  ASSERT_TRUE(final_msg.ok()) << final_msg.error().message();
  EXPECT_EQ(*final_msg, kServerFinal);
}

TEST(Scram, PasswordsAndLogins) {
  struct Case {
    std::string name;
    bool known;
    std::string password;
    std::string gs2;
    bool ok;
  };
  std::vector<Case> cases = {
      {"right password", true, "s3cret", "n,,", true},
      {"client able to bind, none offered", true, "s3cret", "y,,", true},
      {"wrong password", true, "s3creT", "n,,", false},
      {"empty password", true, "", "n,,", false},
      {"unknown login, any password", false, "s3cret", "n,,", false},
  };
  for (const auto& c : cases) {
    std::optional<ScramVerifier> v;
    // The unknown login uses the password that passes for the known one, so its failure can only
    // come from the missing verifier.
    if (c.known) v = NewVerifier("s3cret");
    ScramExchange ex(v, "app", "secret");
    std::string bare = "n=,r=clientnonce123";
    auto first = ex.ClientFirst(c.gs2 + bare);
    // The first step has to succeed even for an unknown login; a refusal here would reveal which
    // logins exist.
    ASSERT_TRUE(first.ok()) << c.name;
    auto fin = ex.ClientFinal(ClientFinalFor(c.password, bare, *first, c.gs2));
    EXPECT_EQ(fin.ok(), c.ok) << c.name;
    if (!c.ok) {
      // A wrong password and an unknown login must give the same error.
      EXPECT_TRUE(Is(fin.error(), ErrScramAuthFailed)) << c.name;
    }
  }
}

TEST(Scram, UnknownLoginLooksLikeAKnownOne) {
  std::string bare = "n=,r=abc";
  // The result keeps the leading ",s=", which is why the size check below adds its three
  // characters to the 24 that 16 bytes take in Base64.
  auto salt_of = [&](std::string_view login, std::string_view secret) {
    ScramExchange ex(std::nullopt, login, secret);
    std::string first = *ex.ClientFirst("n,," + bare);
    size_t s = first.find(",s=");
    return first.substr(s, first.find(",i=") - s);
  };
  // Stable per login, so probing twice reveals nothing; different between logins.
  EXPECT_EQ(salt_of("ghost", "k1"), salt_of("ghost", "k1"));
  // The login is part of the HMAC input, so another login under the same secret gets another salt.
  EXPECT_NE(salt_of("ghost", "k1"), salt_of("other", "k1"));
  EXPECT_EQ(salt_of("ghost", "k1").size(), std::string(",s=").size() + 24);  // 16 bytes, like a real salt
}

TEST(Scram, MalformedMessages) {
  struct Case {
    std::string name;
    std::string first;
    std::string final_msg;  // empty: only the first message is checked
  };
  std::vector<Case> firsts = {
      {"channel binding asked", "p=tls-server-end-point,,n=,r=abc", ""},
      {"no gs2 header", "n=,r=abc", ""},
      {"bad flag", "x,,n=,r=abc", ""},
      {"authzid without a=", "n,zz,n=,r=abc", ""},
      {"missing nonce", "n,,n=", ""},
      {"nonce with a space", "n,,n=,r=a b", ""},
      {"empty", "", ""},
  };
  for (const auto& c : firsts) {
    // The verifier is a real one, so a failure can only come from the message text.
    ScramExchange ex(NewVerifier("pw"), "app", "k");
    auto r = ex.ClientFirst(c.first);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrScramProtocol)) << c.name;
  }

  ScramExchange before(NewVerifier("pw"), "app", "k");
  // No first message was handled, so there is no stored reply and the call fails before it parses
  // anything.
  EXPECT_TRUE(Is(before.ClientFinal("c=biws,r=abc,p=AAAA").error(), ErrScramProtocol)) << "final before first";

  std::string bare = "n=,r=abc";
  // Each entry spoils one thing in an otherwise valid message. The replaced nonce part is the
  // client's "abc", and the six characters at the start are "c=" plus the four that the 3-byte
  // header takes in Base64.
  std::vector<std::pair<std::string, std::function<std::string(std::string)>>> finals = {
      {"nonce changed", [](std::string m) { return m.replace(m.find(",r=") + 3, 3, "xyz"); }},
      {"binding differs from header", [](std::string m) { return m.replace(0, 6, "c=eSws"); }},
      {"proof not base64", [](std::string m) { return m.substr(0, m.find(",p=")) + ",p=***"; }},
      {"no proof", [](std::string m) { return m.substr(0, m.find(",p=")); }},
  };
  for (const auto& [name, mutate] : finals) {
    ScramExchange ex(NewVerifier("pw"), "app", "k");
    std::string first = *ex.ClientFirst("n,," + bare);
    auto r = ex.ClientFinal(mutate(ClientFinalFor("pw", bare, first)));
    // The password is right and the text is wrong, so the protocol error is expected and not the
    // authentication one.
    EXPECT_TRUE(Is(r.error(), ErrScramProtocol)) << name;
  }
}

}  // namespace
}  // namespace quarnel::dovrindb_server::wire
