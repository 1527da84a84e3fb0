#pragma once

// A loaded driver and an agent on its control device, for tests that talk to the driver only as
// a backup agent does. Teardown unloads the driver and checks that nothing it allocated is left.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <ksim/disk.h>
#include <ksim/fault.h>
#include <ksim/log.h>
#include <ksim/memory.h>
#include <ksim/module.h>
#include <ksim/tasks.h>

#include "agent.h"

namespace vzt::test
{

inline const std::string module_path = VZT_MODULE_PATH;
inline const std::string module_name = "vztdriver";

// Memory and block-layer objects the kernel has out before a test, to compare with after it.
struct memory_baseline {
    long kmalloc = ksim::kmalloc_live();
    long vmalloc = ksim::vmalloc_live();
    long pages = ksim::pages_live();
    long mempools = ksim::mempools_live();
    long bios = ksim::bios_live();
    long gendisks = ksim::gendisks_live();
    long queues = ksim::queues_live();
    long bdev_references = ksim::bdev_references();

    void expect_unchanged() const
    {
        EXPECT_EQ(ksim::kmalloc_live(), kmalloc) << "kmalloc objects leaked";
        EXPECT_EQ(ksim::vmalloc_live(), vmalloc) << "vmalloc areas leaked";
        EXPECT_EQ(ksim::pages_live(), pages) << "pages leaked";
        EXPECT_EQ(ksim::mempools_live(), mempools) << "mempools leaked";
        EXPECT_EQ(ksim::bios_live(), bios) << "bios leaked";
        EXPECT_EQ(ksim::gendisks_live(), gendisks) << "gendisks leaked";
        EXPECT_EQ(ksim::queues_live(), queues) << "request queues leaked";
        EXPECT_EQ(ksim::bdev_references(), bdev_references) << "block device references leaked";
        EXPECT_TRUE(ksim::leak_reports().empty()) << ksim::leak_reports().front();
    }
};

class driver_test : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ksim::clear_faults();
        ksim::clear_log();
        ksim::clear_leak_reports();
        ksim::clear_unload_reports();
        make_control_node();
        ASSERT_EQ(ksim::insmod(module_path), 0) << ksim::log_text();
        ag = std::make_unique<vzt::agent>();
        ASSERT_TRUE(ag->is_open());
    }

    void TearDown() override
    {
        ag.reset();
        ksim::clear_faults();
        if (ksim::module_loaded(module_name)) {
            EXPECT_EQ(ksim::rmmod(module_name), 0);
        }
        for (const char *cache :
             {"qmr_record_cache", "qmr_saved_cache", "qmr_rbwl_cache", "qmr_submit_cache",
              "qmr_chunk_list_cache", "qmr_fc_cache", "qmr_rb_cache"})
            EXPECT_FALSE(ksim::slab_exists(cache)) << cache;
        EXPECT_TRUE(ksim::live_kernel_threads().empty());
        for (const std::string &report : ksim::unload_reports())
            ADD_FAILURE() << report;
        ksim::forget_exited_tasks();
        baseline.expect_unchanged();
    }

    memory_baseline baseline;
    std::unique_ptr<vzt::agent> ag;
};

} // namespace vzt::test
