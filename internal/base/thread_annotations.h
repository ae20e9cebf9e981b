// Lock rules the compiler checks: clang's thread-safety attributes, empty for
// other compilers. Put QUARNEL_GUARDED_BY(mu_) on every member a mutex guards
// and QUARNEL_REQUIRES/QUARNEL_EXCLUDES on functions that expect the lock held
// or free; scripts/test runs the analysis over the libraries.
#pragma once

#if defined(__clang__)
#define QUARNEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUARNEL_THREAD_ANNOTATION(x)
#endif

#define QUARNEL_CAPABILITY(x) QUARNEL_THREAD_ANNOTATION(capability(x))
#define QUARNEL_SCOPED_CAPABILITY QUARNEL_THREAD_ANNOTATION(scoped_lockable)
#define QUARNEL_GUARDED_BY(x) QUARNEL_THREAD_ANNOTATION(guarded_by(x))
#define QUARNEL_PT_GUARDED_BY(x) QUARNEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define QUARNEL_REQUIRES(...) QUARNEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QUARNEL_EXCLUDES(...) QUARNEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QUARNEL_ACQUIRE(...) QUARNEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QUARNEL_RELEASE(...) QUARNEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QUARNEL_TRY_ACQUIRE(...) QUARNEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QUARNEL_ASSERT_CAPABILITY(x) QUARNEL_THREAD_ANNOTATION(assert_capability(x))
#define QUARNEL_RETURN_CAPABILITY(x) QUARNEL_THREAD_ANNOTATION(lock_returned(x))
#define QUARNEL_NO_THREAD_SAFETY_ANALYSIS QUARNEL_THREAD_ANNOTATION(no_thread_safety_analysis)
