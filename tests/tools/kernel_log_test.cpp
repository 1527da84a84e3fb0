// How vztsim's verdict reads the kernel log: which lines fail a run and which are the driver's
// known diagnostics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_log.h"

namespace
{

// fault says whether the line must come back among the faults unchanged, and known says whether it
// counts as one of the driver's known diagnostics.
struct log_case {
    std::string line;
    bool fault;
    bool known;
};

TEST(vztsim_kernel_log, ErrorsAndPlatformWarningsFailKnownDiagnosticsAndInfoDoNot)
{
    // The known diagnostic is recognised only as that exact text at priority <3>; extra text or
    // priority <4> makes it a fault. Info and debug lines are neither, and platform messages fail
    // with or without a priority prefix.
    const std::vector<log_case> cases = {
        {"<6>vzt: INFO: vzt driver loaded: 4.0.1 build 9490", false, false},
        {"<6>vzt: INFO: session started for device:(8,1) with session id: vzt1", false, false},
        {"<7>vzt: debug line", false, false},
        {"<3>vzt: ERROR: This ext code has not been test!", false, true},
        {"<3>vzt: ERROR: could not copy chunk 10.", true, false},
        {"<3>vzt: ERROR: This ext code has not been test! (again)", true, false},
        {"<4>vzt: ERROR: This ext code has not been test!", true, false},
        {"<4>WARNING: at kernel/src/block.cpp:12 bio_endio", true, false},
        {"<4>attempt to access beyond end of device", true, false},
        {"<4>sda1: rw=1, want=131200, limit=131072", true, false},
        {"<3>bio too big device sda (264 > 256)", true, false},
        {"<3>end_request: I/O error, dev sda, sector 4096", true, false},
        {"<3>kmem_cache_destroy vzt_cache: 3 objects left", true, false},
        {"<4>register_blkdev: cannot get major 121 for vzt", true, false},
        {"kernel BUG at kernel/src/mm.cpp:154: BUG()", true, false},
        {"BUG: scheduling while atomic: vzt_cow/1/0x1", true, false},
    };
    for (const log_case &c : cases) {
        SCOPED_TRACE(c.line);
        vztsim::log_reading r = vztsim::read_kernel_log({c.line});
        // A faulting line is reported exactly as it was given.
        EXPECT_EQ(r.faults,
                  c.fault ? std::vector<std::string>{c.line} : std::vector<std::string>{});
        EXPECT_EQ(r.known.size(), c.known ? 1u : 0u);
    }
}

TEST(vztsim_kernel_log, KnownLinesAreCountedOnceEachAndFaultsKeepTheLogsOrder)
{
    // Three occurrences collapse into one known entry starting with the line and " (3 times: ",
    // while the info line is neither kind and the two faults keep the order they had in the log.
    const std::string meta_bg = "<3>vzt: ERROR: This ext code has not been test!";
    vztsim::log_reading r =
        vztsim::read_kernel_log({"<6>vzt: INFO: starting new session on device:(8,1).", meta_bg,
                                 "<4>attempt to access beyond end of device", meta_bg,
                                 "<3>vzt: ERROR: could not copy chunk 3.", meta_bg});
    ASSERT_EQ(r.known.size(), 1u);
    EXPECT_EQ(r.known[0].rfind(meta_bg + " (3 times: ", 0), 0u) << r.known[0];
    EXPECT_EQ(r.faults, (std::vector<std::string>{"<4>attempt to access beyond end of device",
                                                  "<3>vzt: ERROR: could not copy chunk 3."}));
}

} // namespace
