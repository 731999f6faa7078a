// Fatal errors: a broken invariant that no caller can be told of. Prints the
// failure and the source folder it came from to stderr, then aborts.
// Any thread, attached or not. Never for errors Python code can cause.
#pragma once

namespace korvane::binding {

[[noreturn]] void fatal_error(const char* file, int line, const char* message) noexcept;

// Like fatal_error, but first reports the pending Python exception (if any)
// through the unraisable hook. The caller must be attached.
[[noreturn]] void fatal_python_error(const char* file, int line, const char* message) noexcept;

}  // namespace korvane::binding

#define KORVANE_FATAL(message) ::korvane::binding::fatal_error(__FILE__, __LINE__, (message))
#define KORVANE_FATAL_PY(message) \
    ::korvane::binding::fatal_python_error(__FILE__, __LINE__, (message))
#define KORVANE_CHECK(cond, message) \
    do {                             \
        if (!(cond)) [[unlikely]] {  \
            KORVANE_FATAL(message);  \
        }                            \
    } while (0)
