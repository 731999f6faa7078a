/*
 * Reports an unrecoverable error on stderr, with the source folder and line, and aborts the
 * process.
 */
#include "binding/fatal.hpp"

#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace korvane::binding {
namespace {

// "…/src/events/event.cpp" -> "src/events"; falls back to the whole path.
std::string_view source_folder(std::string_view file) noexcept {
    // The last "src/" counts: "x/src/main.cpp" gives start 2 and end 5, hence "src".
    auto start = file.rfind("src/");
    auto end = file.rfind('/');
    if (start == std::string_view::npos || end == std::string_view::npos || end <= start) {
        return file;
    }
    return file.substr(start, end - start);
}

}  // namespace

void fatal_error(const char* file, int line, const char* message) noexcept {
    auto folder = source_folder(file);
    // The view has no terminator of its own, so its length is passed as the precision.
    std::fprintf(stderr, "korvane: fatal error in %.*s (line %d): %s\n",
                 static_cast<int>(folder.size()), folder.data(), line, message);
    std::fflush(stderr);
    std::abort();
}

void fatal_python_error(const char* file, int line, const char* message) noexcept {
    if (PyErr_Occurred()) {
        // Must run before the abort, or the pending exception would be lost.
        PyErr_WriteUnraisable(nullptr);
    }
    fatal_error(file, line, message);
}

}  // namespace korvane::binding
