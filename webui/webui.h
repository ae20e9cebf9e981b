// The two web applications compiled into the engine at build time: the
// install wizard and the console. Each tree holds index.html and its assets
// (one script and one style sheet under assets/); immutable, any thread.
#pragma once

#include "base/embed.h"

namespace quarnel::embedded {

const embed::Tree& setup_ui();
const embed::Tree& console_ui();

}  // namespace quarnel::embedded
