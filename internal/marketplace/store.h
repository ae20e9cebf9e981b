// The marketplace's storage, read side: the installed extensions (table
// `marketplace_installed`) with their manifests' contracts, and their
// modules (table `extension_wasm`). Installing and its writes come with the
// marketplace. ExtensionStore is stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "dovrin-db-clients/dovrindb.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::marketplace {

struct InstalledExtension {
  std::string ID;  // the row's xid
  int64_t Rev = 0;
  std::string ExtID;
  std::string Name;
  std::string Version;
  std::string Manifest;  // JSON text, as the installed bundle carried it
  std::string Status;    // "installed" (enabled) or "disabled"
  std::string Params;    // JSON text
  int64_t InstalledAt = 0;
  int64_t UpdatedAt = 0;
};

// The members of a manifest that lookups by contract read.
struct ManifestContracts {
  std::string implements;
  std::vector<std::string> also_implements;
  std::string slug;
};

template <class F>
void JsonFields(F& f, ManifestContracts& m) {
  f("implements", m.implements);
  f("also_implements", m.also_implements);
  f("slug", m.slug);
}

// The manifest's contract members; an error when it does not decode.
Result<ManifestContracts> manifestContracts(const InstalledExtension& ext);

// Whether the manifest decodes and names the contract as its main one or
// among its further ones.
bool implementsContract(const InstalledExtension& ext, std::string_view contract);

inline const Error ErrExtensionNotInstalled = Error::New("store: extension not installed", ErrorKind::kInvalid);

// An installed extension's module as stored; a NULL digest or signature
// reads as "".
struct ExtensionModule {
  std::string WASM;
  std::string Digest;  // "sha256:" and hex
  std::string Signature;
};

inline const Error ErrWASMNotBytes = Error::New("store: extension_wasm.wasm not bytes-shaped");

// The installed row of `ext_id` (trimmed), nothing when none; every
// installed row; on one connection.
Result<std::optional<InstalledExtension>> installedRowOn(const Context& ctx, dovrindb::Conn& c,
                                                         std::string_view ext_id);
Result<std::vector<InstalledExtension>> listInstalledOn(const Context& ctx, dovrindb::Conn& c);

// The installed extensions and their modules over the store's connections.
class ExtensionStore {
 public:
  explicit ExtensionStore(store::Store& st) : st_(st) {}

  // Installed extensions, read side.
  Result<std::optional<InstalledExtension>> installedRow(const Context& ctx, std::string_view ext_id) const;
  Result<std::vector<InstalledExtension>> ListInstalled(const Context& ctx) const;

  // Read by the control API (store_modules.cc). The module of an installed
  // extension (id trimmed), nothing when none is stored; ErrWASMNotBytes for
  // a module cell that is not bytes.
  Result<std::optional<ExtensionModule>> ExtensionWASMByID(const Context& ctx, std::string_view ext_id) const;

 private:
  store::Store& st_;
};

}  // namespace quarnel::marketplace
