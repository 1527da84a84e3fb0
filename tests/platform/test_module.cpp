// A minimal driver module for the loader's tests. Its init returns what VZT_TEST_MODULE_INIT
// says (0 when unset); a successful init registers a character device this module owns, so that
// an open file of it pins the module. With VZT_TEST_MODULE_THREAD set, init also starts a kernel
// thread that the exit stops and waits for; it ends by returning from its function ("return") or
// with complete_and_exit ("exit").
#include <cstdlib>
#include <cstring>

#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/completion.h>
#include <linux/sched.h>

#ifndef TEST_MODULE_NAME
#define TEST_MODULE_NAME "vzt_test_module"
#endif
#ifndef TEST_MODULE_VERMAGIC
#define TEST_MODULE_VERMAGIC VERMAGIC_STRING
#endif

// What the build's module stub would carry: the record and the version magic.
extern "C" {
struct module __this_module = {MODULE_STATE_COMING, TEST_MODULE_NAME, nullptr, nullptr,
                               ATOMIC_INIT(0)};
}
MODULE_INFO(vermagic, TEST_MODULE_VERMAGIC);
MODULE_LICENSE("Proprietary");
MODULE_DESCRIPTION("Loader test module");
MODULE_VERSION("1.0 build 7");

namespace
{

constexpr unsigned test_module_major = 232;

const struct file_operations test_module_fops = {
    .owner = THIS_MODULE,
};

bool thread_started = false;
bool thread_returns = false;
DECLARE_COMPLETION(thread_running);
DECLARE_COMPLETION(stop_thread);
DECLARE_COMPLETION(thread_done);

int test_module_thread(void *)
{
    daemonize("tm_thread");
    complete(&thread_running);
    wait_for_completion(&stop_thread);
    if (thread_returns) {
        complete(&thread_done);
        return 0;
    }
    complete_and_exit(&thread_done, 0);
}

int test_module_init(void)
{
    const char *wanted = getenv("VZT_TEST_MODULE_INIT");
    int result = wanted ? atoi(wanted) : 0;
    if (result < 0)
        return result;
    if (register_chrdev(test_module_major, TEST_MODULE_NAME, &test_module_fops) < 0)
        return -EBUSY;
    const char *thread = getenv("VZT_TEST_MODULE_THREAD");
    thread_started = thread != nullptr;
    if (thread_started) {
        thread_returns = strcmp(thread, "return") == 0;
        init_completion(&thread_running);
        init_completion(&stop_thread);
        init_completion(&thread_done);
        kernel_thread(test_module_thread, nullptr, CLONE_KERNEL);
        wait_for_completion(&thread_running);
    }
    printk("<6>" TEST_MODULE_NAME ": init\n");
    return 0;
}

void test_module_exit(void)
{
    if (thread_started) {
        complete(&stop_thread);
        wait_for_completion(&thread_done);
    }
    unregister_chrdev(test_module_major, TEST_MODULE_NAME);
    printk("<6>" TEST_MODULE_NAME ": cleanup\n");
}

} // namespace

module_init(test_module_init);
module_exit(test_module_exit);
