// The registry of installed extensions (table `marketplace_installed`), read
// side: every part of the engine that looks an extension up by id or by a
// contract reads these rows. Writes come with the marketplace. Plain
// records; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::store {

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

}  // namespace quarnel::store
