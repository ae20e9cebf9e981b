#include "obs/transport.h"

namespace quarnel::obs {

// The HTTP client is not part of the build yet; reporting cannot start.
std::shared_ptr<Transport> DefaultTransport() { return nullptr; }

}  // namespace quarnel::obs
