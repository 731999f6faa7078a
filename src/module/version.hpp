// The package version in Python's form, computed once per process.
#pragma once

#include <string>
#include <string_view>

namespace korvane::module {

inline constexpr std::string_view package_version = "0.3.0-alpha.1";

// Rewrites a build-form version into Python's form ("-alpha." -> "a", ...).
std::string python_version_of(std::string_view version);

// The module's __version__ text, computed on first use and kept.
const std::string& python_version() noexcept;

}  // namespace korvane::module
