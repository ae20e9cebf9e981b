// What the build is instrumented with, for the few tests whose bounds an
// instrumented build cannot keep.
#pragma once

namespace quarnel {

// ThreadSanitizer's shadow memory multiplies a process's resident size, so
// a test's memory bound says nothing under it.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace quarnel
