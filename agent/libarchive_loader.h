// libarchive, opened at the first archive rather than at start: it brings
// ten libraries (xml2, icu, nettle, the compressors) that an idle agent
// never uses, about 1.7 MiB of resident pages. libarchive_loader.cc defines
// the archive functions the agent calls as forwarders to the library once
// it is open. Safe from any thread.
#pragma once

#include "base/error.h"

namespace quarnel::agent {

// Opens libarchive and resolves every function the agent calls; the
// archive functions may be called once it has succeeded.
Error LoadArchiveLibrary();

}  // namespace quarnel::agent
