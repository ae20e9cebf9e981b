// WASI preview 1 as host functions of the module "wasi_snapshot_preview1",
// for a guest that gets no arguments, no environment, no files and no
// sockets: clocks, random bytes, empty standard input and discarded output.
// Stateless; safe to use from any thread.
#pragma once

#include <string_view>

#include "wasm/vm.h"

namespace quarnel::wasm {

inline constexpr std::string_view kWasiModule = "wasi_snapshot_preview1";

// The function of that name, or null when preview 1 has none.
const vm::HostImport* FindWasi(std::string_view name);
// How many functions the module offers (all of preview 1).
size_t WasiFunctionCount();

}  // namespace quarnel::wasm
