// Which sanitizer the test program was built with. Under ThreadSanitizer a
// suite may keep to what TSan needs to see (the parallel code at several
// thread counts, on small fixtures) and leave the slow behaviour checks to
// the plain and AddressSanitizer builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define INKRA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define INKRA_TSAN 1
#endif
#endif

#ifdef INKRA_TSAN
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// The skip of a behaviour check in the ThreadSanitizer build.
#define SKIP_UNDER_TSAN()                                                                       \
    do {                                                                                        \
        if (kThreadSanitizer) GTEST_SKIP() << "behaviour checked in the plain and ASan builds"; \
    } while (0)
