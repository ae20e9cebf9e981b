/*
 * Tests the signing and verifying halves against each other with freshly generated keys, then the
 * embedded release key, the key file on disk and the digest text. The fixture signs with a Signer
 * and checks with a Verifier built from that Signer's public text, so the base64 key format is
 * exercised in each fixture test. The tables vary one input at a time from a valid case, so a
 * wrong result points at the rule that broke.
 */
#include "trust/trust.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/encoding.h"
#include "base/files.h"
#include "base/openssl.h"
#include "trust/release.h"
#include "trust/signer.h"

namespace quarnel::trust {
namespace {

class TrustTest : public ::testing::Test {
 protected:
  // The optionals are filled here because neither class has a default constructor. A failed ASSERT
  // ends the set-up, and the test body is then not run.
  void SetUp() override {
    Result<Signer> s = Signer::Generate();
    ASSERT_TRUE(s.ok()) << s.error().message();
    signer_.emplace(std::move(*s));
    Result<Verifier> v = Verifier::FromBase64(signer_->PublicBase64());
    ASSERT_TRUE(v.ok()) << v.error().message();
    verifier_.emplace(std::move(*v));
  }
  std::string SignOf(std::string_view data) {
    Result<std::string> sig = signer_->Sign(data);
    EXPECT_TRUE(sig.ok());
    return sig.value_or("");
  }
  std::optional<Signer> signer_;
  std::optional<Verifier> verifier_;
};

// A signature in the PureEd25519 sense over the given message bytes, not over
// their digest: what a publisher gets wrong when it signs the module itself.
std::string SignRaw(const Signer& s, std::string_view message) {
  // Signer does not hand out its key, so the key is taken through its PEM text to reach OpenSSL
  // directly and leave out the digest step of Sign.
  std::string pem = s.PrivatePEM();
  ossl::Ptr<BIO> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ossl::Ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  unsigned char sig[64];
  size_t len = sizeof sig;
  ossl::Ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get());
  EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  return Base64Encode(std::string_view(reinterpret_cast<char*>(sig), len));
}

TEST_F(TrustTest, VerifyAcceptsOnlyThePlainSignatureOfTheDigest) {
  const std::string module = "\0asm module bytes";
  Result<Signer> other = Signer::Generate();
  ASSERT_TRUE(other.ok());
  const std::string good = SignOf(module);
  struct Case {
    std::string name, signature;
    Failure want;
  };
  const std::vector<Case> cases = {
      {"valid", good, Failure::kNone},
      {"over the module bytes", SignRaw(*signer_, module), Failure::kMismatch},
      {"over the hex digest", SignOf(ossl::Sha256Hex(module)), Failure::kMismatch},
      {"another key", *other->Sign(module), Failure::kMismatch},
      {"63 bytes", Base64Encode(Base64Decode(good)->substr(0, 63)), Failure::kMalformed},
      {"bad base64", "not base64!", Failure::kMalformed},
      {"empty", "", Failure::kEmpty},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verifier_->Check(module, c.signature), c.want) << c.name;
    // Check names the reason, while Verify must give the same error and text for each failing
    // case.
    Error err = verifier_->Verify(module, c.signature);
    if (c.want == Failure::kNone) {
      EXPECT_TRUE(err.ok()) << c.name;
    } else {
      EXPECT_TRUE(Is(err, ErrSignature)) << c.name;
      EXPECT_EQ(err.message(), "trust: bundle signature does not verify against the release key") << c.name;
    }
  }
}

TEST_F(TrustTest, ManifestSignatureHoldsOnlyBesideItsModule) {
  const std::string manifest = R"({"id":"ext.a","version":"1.0.0"})";
  const std::string module = "module one";
  Result<std::string> sig = signer_->SignManifest(manifest, DigestText(module));
  ASSERT_TRUE(sig.ok());
  struct Case {
    std::string name, manifest, module, signature;
    bool ok;
  };
  std::string off_by_one = manifest;
  // The closing brace becomes a space here and the table appends a new brace, so the manifest ends
  // in "1.0.0" }. It is the same JSON one byte longer, which shows that the signature covers the
  // bytes and not the parsed content.
  off_by_one.back() = ' ';
  const std::vector<Case> cases = {
      {"as signed", manifest, module, *sig, true},
      {"for another module", manifest, "module two", *sig, false},
      {"a manifest one byte off", off_by_one + "}", module, *sig, false},
      {"none", manifest, module, "", false},
  };
  for (const Case& c : cases) {
    Error err = verifier_->VerifyManifest(c.manifest, DigestText(c.module), c.signature);
    EXPECT_EQ(err.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(Is(err, ErrSignature)) << c.name;
    }
  }
}

TEST(TrustKey, KeyTextsThatAreNot32BytesAreRefused) {
  // The texts fail in different ways, by not being base64 or by decoding to the wrong length:
  // "AAAA" is valid but gives 3 bytes. All must end in the same error.
  for (std::string_view text : {"", "AAAA", "not base64 at all", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    Result<Verifier> v = Verifier::FromBase64(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().message(), "trust: bad embedded root public key");
  }
}

TEST(TrustKey, TheBuildEmbedsAUsableReleaseKey) {
  // Padded base64 turns each started group of 3 bytes into 4 characters, so 32 bytes make 11
  // groups and 44 characters.
  EXPECT_EQ(BuiltInReleaseKey().size(), 44u);
  EXPECT_TRUE(ReleaseVerifier().ok());
}

TEST(TrustKey, AKeyPairIsMadeOncePrivateAndKept) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/trust_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/release.key";
  Result<Signer> first = LoadOrCreateKeyPair(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask leaves only the permission bits, since st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<Signer> again = LoadOrCreateKeyPair(path);
  ASSERT_TRUE(again.ok());
  // The second call must find the first call's file. A key generated anew would have a different
  // public half.
  EXPECT_EQ(again->PublicBase64(), first->PublicBase64());
  EXPECT_EQ(ReadFile(path + ".pub").value_or(""), first->PublicBase64() + "\n");
  std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST(TrustKey, DigestTextNamesTheHash) {
  // This is the well-known SHA-256 of empty input, so the test pins the algorithm, the prefix and
  // the lower-case digits together.
  EXPECT_EQ(DigestText(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Digest("").size(), 32u);
}

}  // namespace
}  // namespace quarnel::trust
