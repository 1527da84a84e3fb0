// Every feature vztsim offers, one run each: its checks judge each layout by the format's own
// rules. These make a real filesystem per feature with Debian's mke2fs and check it with its
// e2fsck and debugfs, as the other real-filesystem tests do.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "options.h"
#include "vztsim_run.h"

namespace
{

class vztsim_feature_test : public vztsim_test, public ::testing::WithParamInterface<std::string>
{
};

// Every feature vztsim offers makes a filesystem whose run passes: its checks judge each layout
// by the format's own rules.
TEST_P(vztsim_feature_test, OfferedFeaturePasses)
{
    // What a feature needs beside it for mke2fs to make it: meta_bg refuses resize_inode, and
    // mke2fs leaves uninit_bg out beside ext4's default metadata_csum.
    const std::map<std::string, std::string> companions = {{"meta_bg", ",^resize_inode"},
                                                           {"uninit_bg", ",^metadata_csum"}};
    const std::string &feature = GetParam();
    auto with_it = companions.find(feature);
    std::string list = feature + (with_it == companions.end() ? "" : with_it->second);
    run_result r = run(with(small, {"--features", list}));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.last_line(), "PASS");
    EXPECT_NE(r.out.find(" " + feature + " "), std::string::npos)
        << "dumpe2fs lists the feature: " << r.out.substr(0, r.out.find("loading "));
    EXPECT_TRUE(left_behind().empty());
}

INSTANTIATE_TEST_SUITE_P(Offered, vztsim_feature_test,
                         ::testing::ValuesIn(vztsim::offered_features()),
                         [](const auto &info) { return info.param; });

} // namespace
