// A module that imports what no kernel provides: the C++ run-time's operator new and, in an i386
// build, the compiler's 64-bit division helper. The build's symbol check must refuse it.
#include <linux/kernel.h>
#include <linux/module.h>

extern "C" {
struct module __this_module = {MODULE_STATE_COMING, "vzt_bad_import", nullptr, nullptr,
                               ATOMIC_INIT(0)};
}
MODULE_INFO(vermagic, VERMAGIC_STRING);

namespace
{

volatile u64 bytes = 1ull << 40;
volatile u32 chunk = 65536;
int *volatile counter; // kept, so that the allocation cannot be left out

} // namespace

extern "C" int init_module(void)
{
    counter = new int(0);
    printk("<6>vzt_bad_import: %llu chunks\n", static_cast<unsigned long long>(bytes / chunk));
    return *counter;
}
