/*
 * Checks that printk formats its arguments and keeps the level prefix in the log.
 */
#include <gtest/gtest.h>

#include <ksim/log.h>

#include <linux/kernel.h>

TEST(Printk, KeepsLinesAsPrinted)
{
    ksim::clear_log();
    printk("<6>%s: INFO: hello %d\n", "vzt", 7);
    EXPECT_TRUE(ksim::log_contains("<6>vzt: INFO: hello 7"));
}
