// The publisher's bundle tool:
//   quarnel-bundle keygen --key FILE
//     makes an Ed25519 key pair (FILE, 0600, and FILE.pub, the release key
//     text), or keeps the one already there, and prints the public half;
//   quarnel-bundle sign --key FILE --manifest FILE --module FILE
//                       [--ui FILE] [--params FILE] [--out FILE]
//     writes the signed bundle (the module, the manifest for that module and
//     the UI script for the manifest's id and version, each signed) to
//     --out, or to standard output.
#include <iostream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/flags.h"
#include "base/json.h"
#include "marketplace/bundle_signing.h"
#include "trust/signer.h"

namespace quarnel {
namespace {

FileWriteOptions PublicFile() {
  FileWriteOptions o;
  o.mode = 0644;
  return o;
}

int Fail(const Error& err) {
  std::cerr << "quarnel-bundle: " << err.message() << "\n";
  return 1;
}

int Keygen(const ParsedFlags& flags) {
  if (flags.Get("key").empty()) return Fail(Error::New("keygen needs --key"));
  Result<trust::Signer> key = trust::LoadOrCreateKeyPair(flags.Get("key"));
  if (!key.ok()) return Fail(key.error());
  std::cout << key->PublicBase64() << "\n";
  return 0;
}

// The file's content, or empty when no file is named.
Result<std::string> Optional(const ParsedFlags& flags, const std::string& name) {
  if (flags.Get(name).empty()) return std::string();
  return ReadFile(flags.Get(name));
}

int Sign(const ParsedFlags& flags) {
  for (const char* need : {"key", "manifest", "module"}) {
    if (flags.Get(need).empty()) return Fail(Errorf("sign needs --%s", need));
  }
  Result<std::string> pem = ReadFile(flags.Get("key"));
  if (!pem.ok()) return Fail(pem.error());
  Result<trust::Signer> key = trust::Signer::FromPEM(*pem);
  if (!key.ok()) return Fail(key.error());
  Result<std::string> manifest = ReadFile(flags.Get("manifest"));
  Result<std::string> module = ReadFile(flags.Get("module"));
  Result<std::string> ui = Optional(flags, "ui");
  Result<std::string> params = Optional(flags, "params");
  for (const Result<std::string>* r : {&manifest, &module, &ui, &params}) {
    if (!r->ok()) return Fail(r->error());
  }
  Result<marketplace::Bundle> bundle = marketplace::SignBundle(*key, {*manifest, *module, *ui, *params});
  if (!bundle.ok()) return Fail(bundle.error());
  std::string text = json::Encode(*bundle) + "\n";
  if (flags.Get("out").empty()) {
    std::cout << text;
    return 0;
  }
  if (Error err = WriteFileAtomic(flags.Get("out"), text, PublicFile())) return Fail(err);
  return 0;
}

int Main(int argc, char** argv) {
  const FlagSet set("Usage: quarnel-bundle keygen|sign [flags]",
                    {{"key", "the Ed25519 private key (PKCS#8 PEM)", ""},
                     {"manifest", "sign: the manifest (JSON)", ""},
                     {"module", "sign: the WebAssembly module", ""},
                     {"ui", "sign: the console UI script, if any", ""},
                     {"params", "sign: the install parameters (JSON), if any", ""},
                     {"out", "sign: where the bundle goes (default: standard output)", ""}});
  if (argc < 2) {
    set.PrintUsage(std::cerr);
    return 2;
  }
  const std::string command = argv[1];
  int status = 0;
  std::optional<ParsedFlags> flags = set.Parse(std::vector<std::string>(argv + 2, argv + argc), std::cerr, &status);
  if (!flags) return status;
  if (command == "keygen") return Keygen(*flags);
  if (command == "sign") return Sign(*flags);
  set.PrintUsage(std::cerr);
  return 2;
}

}  // namespace
}  // namespace quarnel

int main(int argc, char** argv) { return quarnel::Main(argc, argv); }
