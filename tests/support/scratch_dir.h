#pragma once

// A directory of the running test's own under the temporary directory. The test's name holds
// "/<param>" for a parameterised test, which would make the directory a subdirectory of one the
// test never removes; the name is flattened into one path component.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace vzt::test
{

inline std::filesystem::path scratch_dir(const std::string &prefix)
{
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    return std::filesystem::temp_directory_path() /
           (prefix + "-" + std::to_string(getpid()) + "-" + name);
}

} // namespace vzt::test
