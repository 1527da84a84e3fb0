// The module loader, on a driver-shaped module built for the test: version magic, init results,
// unload refused while a file of the module's device is open, module information.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/task_support.h"

#include <ksim/log.h>
#include <ksim/module.h>
#include <ksim/syscalls.h>

namespace
{

// The name the loader registers the test module under; the node path is the device file the
// open-file test creates.
const std::string module_name = "vzt_test_module";
const char *const module_node = "/dev/vzt_test_module";
constexpr unsigned module_major = 232; // the test module's device

// Clears the two VZT_TEST_MODULE variables and the unload reports before and after each test. If a
// test leaves the module loaded, TearDown unloads it and expects success.
class ModuleLoader : public vzt_test::platform_test
{
  protected:
    void SetUp() override
    {
        platform_test::SetUp();
        ksim::clear_log();
        // Cleared so that a value left in the environment cannot change how this test's loads
        // behave.
        unsetenv("VZT_TEST_MODULE_INIT");
        unsetenv("VZT_TEST_MODULE_THREAD");
        ksim::clear_unload_reports();
    }
    void TearDown() override
    {
        unsetenv("VZT_TEST_MODULE_INIT");
        unsetenv("VZT_TEST_MODULE_THREAD");
        ksim::clear_unload_reports();
        // A test that fails part way can leave the module loaded; without this, the next test's
        // insmod would get -EEXIST.
        if (ksim::module_loaded(module_name)) {
            EXPECT_EQ(ksim::rmmod(module_name), 0);
        }
        platform_test::TearDown();
    }
    // Stores the value as decimal text, replacing any earlier value because of the overwrite flag
    // 1.
    static void init_returns(int result)
    {
        setenv("VZT_TEST_MODULE_INIT", std::to_string(result).c_str(), 1);
    }
};

} // namespace

TEST_F(ModuleLoader, LoadRunsInitAndUnloadRunsCleanupOnce)
{
    ASSERT_EQ(ksim::insmod(VZT_TEST_MODULE_PATH), 0);
    EXPECT_TRUE(ksim::module_loaded(module_name));
    // <6> is the kernel's info level; exactly one init line is expected.
    EXPECT_EQ(ksim::log_count("<6>vzt_test_module: init"), 1u);
    EXPECT_TRUE(ksim::chrdev_registered(module_major));

    // Loading a module that is already loaded returns -EEXIST and does not run init again.
    EXPECT_EQ(ksim::insmod(VZT_TEST_MODULE_PATH), -EEXIST);
    EXPECT_EQ(ksim::log_count("<6>vzt_test_module: init"), 1u) << "init ran again";

    EXPECT_EQ(ksim::rmmod(module_name), 0);
    EXPECT_FALSE(ksim::module_loaded(module_name));
    EXPECT_EQ(ksim::log_count("<6>vzt_test_module: cleanup"), 1u);
    EXPECT_FALSE(ksim::chrdev_registered(module_major));
    // Unloading a module that is no longer loaded returns -ENOENT.
    EXPECT_EQ(ksim::rmmod(module_name), -ENOENT);
}

// The exit waits for its kernel thread's last completion; a thread that then returns from its
// function runs module code the unload may already have freed, and the loader reports it.
TEST_F(ModuleLoader, KernelThreadThatReturnsIntoTheModuleDuringItsUnloadIsReported)
{
    const std::string returned =
        "kernel thread tm_thread returned into module vzt_test_module after its unload began";
    for (const char *ending : {"return", "exit"}) {
        SCOPED_TRACE(ending);
        ksim::clear_unload_reports();
        // Set before insmod, since it has to be in place when the module loads.
        setenv("VZT_TEST_MODULE_THREAD", ending, 1);
        ASSERT_EQ(ksim::insmod(VZT_TEST_MODULE_PATH), 0);
        auto live = ksim::live_kernel_threads();
        // Exactly one kernel thread is expected after the load, named tm_thread.
        ASSERT_EQ(live.size(), 1u);
        ASSERT_EQ(live[0].comm, "tm_thread");
        EXPECT_EQ(ksim::rmmod(module_name), 0);
        std::vector<std::string> reports = ksim::unload_reports();
        if (std::string(ending) == "return") {
            // Also reported, when the exit returned before the thread left: that it still ran.
            EXPECT_NE(std::find(reports.begin(), reports.end(), returned), reports.end());
        } else {
            // With the exit ending, no unload report is expected at all.
            EXPECT_EQ(reports, std::vector<std::string>{});
        }
        // No kernel thread may remain after rmmod, whichever ending was chosen.
        EXPECT_TRUE(ksim::live_kernel_threads().empty());
        ksim::forget_exited_tasks();
    }
}

TEST_F(ModuleLoader, InitFailureLeavesNothingLoaded)
{
    struct init_case {
        int init;
        int insmod;
    };
    // -1 reaches the loader as error number 1; other results as they are.
    for (auto c : {init_case{-1, -EPERM}, init_case{-ENOMEM, -ENOMEM}}) {
        SCOPED_TRACE(c.init);
        init_returns(c.init);
        EXPECT_EQ(ksim::insmod(VZT_TEST_MODULE_PATH), c.insmod);
        EXPECT_FALSE(ksim::module_loaded(module_name));
        EXPECT_FALSE(ksim::chrdev_registered(module_major));
        // -ENOENT shows the failed load left no module registered to unload.
        EXPECT_EQ(ksim::rmmod(module_name), -ENOENT);
    }
    // With init returning 0 the load succeeds, and the module stays loaded for TearDown to remove.
    init_returns(0);
    EXPECT_EQ(ksim::insmod(VZT_TEST_MODULE_PATH), 0) << "the failed loads left something behind";
    EXPECT_TRUE(ksim::module_loaded(module_name));
}

TEST_F(ModuleLoader, WrongVersionMagicIsRefusedBeforeInit)
{
    // A wrong version magic is refused with -ENOEXEC, and the module's init never runs.
    EXPECT_EQ(ksim::insmod(VZT_BAD_MAGIC_MODULE_PATH), -ENOEXEC);
    EXPECT_FALSE(ksim::module_loaded("vzt_bad_magic"));
    EXPECT_EQ(ksim::log_count("<6>vzt_bad_magic: init"), 0u);
    bool reported = false;
    for (const auto &line : ksim::log_lines())
        reported |= line.find("version magic '2.6.99 mod_unload 386 '") != std::string::npos;
    EXPECT_TRUE(reported);
    // A module file that does not exist gives -ENOEXEC as well.
    EXPECT_EQ(ksim::insmod("/nonexistent/vzt_module.so"), -ENOEXEC);
}

TEST_F(ModuleLoader, UnloadIsRefusedWhileAFileOfTheModuleIsOpen)
{
    ASSERT_EQ(ksim::insmod(VZT_TEST_MODULE_PATH), 0);
    // A character node with major 232, minor 0, so opening it reaches the module's device.
    ASSERT_EQ(ksim::mknod(module_node, ksim::node_type::chr, module_major, 0), 0);
    int fd = ksim::sys_open(module_node);
    ASSERT_GE(fd, 0);
    int fd2 = ksim::sys_open(module_node);
    ASSERT_GE(fd2, 0);
    // The unload is refused with -EWOULDBLOCK as long as any file of the device is open.
    EXPECT_EQ(ksim::rmmod(module_name), -EWOULDBLOCK);
    EXPECT_EQ(ksim::sys_close(fd), 0);
    EXPECT_EQ(ksim::rmmod(module_name), -EWOULDBLOCK) << "one file is still open";
    EXPECT_TRUE(ksim::module_loaded(module_name));
    EXPECT_EQ(ksim::log_count("<6>vzt_test_module: cleanup"), 0u);
    EXPECT_EQ(ksim::sys_close(fd2), 0);
    EXPECT_EQ(ksim::rmmod(module_name), 0);
    EXPECT_EQ(ksim::log_count("<6>vzt_test_module: cleanup"), 1u);
    // After the unload, no driver serves the major, so opening the node fails with ENXIO.
    EXPECT_EQ(ksim::sys_open(module_node), -1);
    EXPECT_EQ(errno, ENXIO);
    ksim::unlink_node(module_node);
}

TEST_F(ModuleLoader, ModinfoReadsTheInformationFields)
{
    ASSERT_EQ(ksim::insmod(VZT_TEST_MODULE_PATH), 0);
    EXPECT_EQ(ksim::modinfo(module_name, "license"), "Proprietary");
    EXPECT_EQ(ksim::modinfo(module_name, "description"), "Loader test module");
    EXPECT_EQ(ksim::modinfo(module_name, "version"), "1.0 build 7");
    EXPECT_EQ(ksim::modinfo(module_name, "vermagic"), ksim::kernel_vermagic());
    // A field with no value and a module that is not loaded both give an empty string.
    EXPECT_EQ(ksim::modinfo(module_name, "author"), "");
    EXPECT_EQ(ksim::modinfo("vzt_not_loaded", "license"), "");
}
