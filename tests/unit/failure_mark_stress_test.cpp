// A session's failure mark while several paths fail it at once and the agent reads its text:
// every read is one whole reason, never a mix of two reasons nor the start of one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "unit/session_support.h"

#include "session.h"

using vzt_test::loaded_session_test;

namespace
{

using FailureMarkStress = loaded_session_test;

// The text field as a reason leaves it: the reason, then zeros to the field's end.
std::vector<char> field_of(const std::string &reason)
{
    std::vector<char> field(SESSION_ERROR_TEXT, 0);
    memcpy(field.data(), reason.data(), std::min(reason.size(), field.size()));
    return field;
}

TEST_F(FailureMarkStress, ReadersSeeOneWholeReasonWhileTwoAreGivenAtOnce)
{
    struct cow_session *cs = make_session(16);
    // Two reasons that differ in every byte the longer one has.
    const std::vector<std::string> reasons = {"VIRT IO ERROR", std::string(200, 'x')};
    const std::vector<std::vector<char>> fields = {field_of(reasons[0]), field_of(reasons[1])};
    invalidate_session(cs, reasons[0].c_str());

    constexpr long wanted_reads = 200000;
    std::atomic<int> ready{0};
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0}, torn{0};
    std::string example;
    auto start_together = [&] {
        ++ready;
        while (ready.load() < 3) {
        }
    };
    {
        std::vector<std::unique_ptr<vzt_test::task_thread>> tasks;
        for (const std::string &reason : reasons)
            tasks.push_back(std::make_unique<vzt_test::task_thread>([&, reason] {
                start_together();
                while (!stop.load())
                    invalidate_session(cs, reason.c_str());
            }));
        tasks.push_back(std::make_unique<vzt_test::task_thread>([&] {
            start_together();
            std::vector<char> text(SESSION_ERROR_TEXT);
            for (long i = 0; i < wanted_reads; ++i) {
                read_session_error(cs, text.data());
                ++reads;
                if (text != fields[0] && text != fields[1] && ++torn == 1)
                    example.assign(text.data(), strnlen(text.data(), text.size()));
            }
            stop = true;
        }));
    }
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads, e.g. '" << example << "'";
    EXPECT_EQ(cs->error, 1);

    // A later reason replaces the text whole.
    invalidate_session(cs, "COPY IO ERROR");
    std::vector<char> text(SESSION_ERROR_TEXT);
    read_session_error(cs, text.data());
    EXPECT_EQ(text, field_of("COPY IO ERROR"));
}

} // namespace
