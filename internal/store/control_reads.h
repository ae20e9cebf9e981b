// What the control API reads of other features' tables: an installed
// extension's WebAssembly module (`extension_wasm`) and the finished
// migrations whose transfer staging a node may clear (`cloud_migrations`).
// The operations are methods of Store (store.h). Plain records; safe from
// any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace quarnel::store {

// An installed extension's module as stored; a NULL digest or signature
// reads as "".
struct ExtensionModule {
  std::string WASM;
  std::string Digest;  // "sha256:" and hex
  std::string Signature;
};

inline const Error ErrWASMNotBytes = Error::New("store: extension_wasm.wasm not bytes-shaped");

}  // namespace quarnel::store
