// Character device registrations.
#include <map>
#include <string>

#include <ksim/fault.h>
#include "internal.h"
#include "devices.h"

#include <linux/module.h>

#include <linux/kernel.h>
#include <linux/fs.h>

namespace
{

struct chrdev {
    std::string name;
    const struct file_operations *fops;
};

std::mutex chrdev_mutex;
std::map<unsigned, chrdev> chrdevs;
// Explicit majors must be below this; dynamic allocation searches downward from 254 and stops at
// 1, so 0 is never handed out.
constexpr unsigned max_chrdev = 255;

} // namespace

KAPI int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
    // The injected fault is keyed by the major as a decimal string and fires before the lock, so
    // the registry stays untouched.
    if (ksim::should_fail(ksim::fault_kind::register_chrdev, std::to_string(major).c_str()))
        return -EBUSY;
    std::lock_guard lock(chrdev_mutex);
    // Major 0 asks for a free one and returns it; with 254 and 253 taken, this returns 252. An
    // explicit major returns 0 instead.
    if (major == 0) {
        for (major = max_chrdev - 1; major > 0 && chrdevs.count(major); --major) {
        }
        if (major == 0)
            return -EBUSY;
        chrdevs[major] = {name, fops};
        return static_cast<int>(major);
    }
    if (major >= max_chrdev)
        return -EINVAL;
    if (chrdevs.count(major))
        return -EBUSY;
    chrdevs[major] = {name, fops};
    return 0;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 23)
KAPI void unregister_chrdev(unsigned int major, const char *name)
#else
KAPI int unregister_chrdev(unsigned int major, const char *name)
#endif
{
    std::lock_guard lock(chrdev_mutex);
    auto it = chrdevs.find(major);
    // The entry goes only when the name matches too; a different name leaves it registered, and
    // older kernels report -EINVAL.
    if (it != chrdevs.end() && it->second.name == name) {
        chrdevs.erase(it);
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 23)
        return 0;
#endif
    }
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 23)
    return -EINVAL;
#endif
}

namespace ksim::detail
{

// The operations behind a character major, with a module reference taken on their owner so
// that the module cannot go while the file is open; nullptr when nothing serves the major.
const struct file_operations *get_chrdev_fops(unsigned major)
{
    std::lock_guard lock(chrdev_mutex);
    auto it = chrdevs.find(major);
    // A failed module reference is treated like an unregistered major, so a reference is held only
    // when fops are returned.
    if (it == chrdevs.end() || !try_module_get(it->second.fops->owner))
        return nullptr;
    return it->second.fops;
}

} // namespace ksim::detail

namespace ksim
{

// Takes no module reference; the name is copied only when the caller passes a pointer.
bool chrdev_registered(unsigned major, std::string *name)
{
    std::lock_guard lock(chrdev_mutex);
    auto it = chrdevs.find(major);
    if (it == chrdevs.end())
        return false;
    if (name)
        *name = it->second.name;
    return true;
}

} // namespace ksim
