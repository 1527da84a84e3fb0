// A test that uses the copy-on-write fixture removes the directory it made, whether it passes or
// fails, parameterised tests included.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/cow_fixture.h"
#include "support/host_tools.h"

using vzt::test::chunk_bytes;
using vzt::test::chunk_sectors;

namespace
{

class cleanup_probe : public vzt::test::cow_fixture, public ::testing::WithParamInterface<bool>
{
};

// Run only by the test below, in a child process of its own: a disk, a session with its backing
// file and a copied chunk, then the end it is told.
TEST_P(cleanup_probe, DISABLED_MakesFilesThenEnds)
{
    make_disk(63 + 40 * chunk_sectors, {{63, 32 * chunk_sectors}});
    size_t s = start(1);
    write_fill(1, chunk_bytes, 4096, 0x5a);
    EXPECT_GE(backing_file_size(s), 0);
    if (GetParam())
        ADD_FAILURE() << "failing as the test told it to";
}

INSTANTIATE_TEST_SUITE_P(Ends, cleanup_probe, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "failing" : "passing"; });

std::string own_executable()
{
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

TEST(fixture_cleanup, ParameterisedTestLeavesNothingInTheTemporaryDirectoryPassOrFail)
{
    struct end {
        const char *name;
        int status;
    };
    for (end e : {end{"passing", 0}, end{"failing", 1}}) {
        SCOPED_TRACE(e.name);
        char templ[] = "/tmp/vzt-cleanup-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        std::string tmp = templ;
        auto r = vzt::test::run_command(
            "TMPDIR=" + tmp + " " + own_executable() +
            " --gtest_also_run_disabled_tests"
            " --gtest_filter=Ends/cleanup_probe.DISABLED_MakesFilesThenEnds/" +
            e.name + " 2>&1");
        EXPECT_EQ(r.status, e.status) << r.out;
        EXPECT_NE(r.out.find("[ RUN      ] Ends/cleanup_probe"), std::string::npos) << r.out;
        for (const auto &left : std::filesystem::recursive_directory_iterator(tmp))
            ADD_FAILURE() << "left behind: " << left.path().string();
        std::filesystem::remove_all(tmp);
    }
}

} // namespace
