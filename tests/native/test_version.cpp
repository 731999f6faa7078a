/*
 * Checks the rewriting of build version strings into Python's form, one table row per test, then
 * checks the module's own version string.
 */
#include <gtest/gtest.h>

#include "module/version.hpp"

namespace {

struct VersionCase {
    const char* build_form;
    const char* python_form;
};

class PythonVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(PythonVersion, RewritesPreReleaseMarkers) {
    EXPECT_EQ(korvane::module::python_version_of(GetParam().build_form), GetParam().python_form);
}

// Markers may lack a number, and each occurrence is rewritten: "1.0-alpha.1-alpha.2" becomes
// "1.0a1a2".
INSTANTIATE_TEST_SUITE_P(
    Rules, PythonVersion,
    ::testing::Values(VersionCase{"0.3.0-alpha.1", "0.3.0a1"},
                      VersionCase{"1.2.0-beta.3", "1.2.0b3"}, VersionCase{"1.2.0-rc.1", "1.2.0rc1"},
                      VersionCase{"1.2.0-alpha", "1.2.0a"}, VersionCase{"1.2.0-beta", "1.2.0b"},
                      VersionCase{"1.2.0-rc", "1.2.0rc"}, VersionCase{"2.0.0", "2.0.0"},
                      VersionCase{"1.0-alpha.1-alpha.2", "1.0a1a2"}));

TEST(PythonVersion, ModuleVersionIsComputedOnce) {
    const std::string& first = korvane::module::python_version();
    EXPECT_EQ(first, "0.3.0a1");
    // Compares addresses, since equal text in two separate strings would not prove that the result
    // is reused.
    EXPECT_EQ(&first, &korvane::module::python_version());
}

}  // namespace
