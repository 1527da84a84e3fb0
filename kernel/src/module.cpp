// The module loader: a driver is a shared object linked only against the kernel's exported
// symbols, carrying its record (__this_module), its version magic and its information fields.
#include <dlfcn.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <ksim/module.h>
#include <ksim/tasks.h>
#include "internal.h"

#include <linux/kernel.h>
#include <linux/module.h>

namespace
{

struct loaded_module {
    void *handle;
    struct module *mod;
    unsigned number; // this load's number
};

std::mutex modules_mutex;  // the list of modules and what is known of every load
std::mutex refcount_mutex; // a module's state and count change together
std::map<std::string, loaded_module> modules;

// Every load, by its number: where its code is mapped, and whether its unload has begun (from
// then on the code may go at any moment).
struct module_load {
    std::string name;
    const void *base;
    bool unloading = false;
};
std::map<unsigned, module_load> loads;
unsigned next_load = 1;
std::vector<std::string> reports;

const std::string vermagic = std::string("vermagic=") + VERMAGIC_STRING;

void report(const std::string &what)
{
    std::lock_guard lock(modules_mutex);
    reports.push_back(what);
}

unsigned register_load(const std::string &name, void *record)
{
    Dl_info info{};
    dladdr(record, &info);
    std::lock_guard lock(modules_mutex);
    unsigned number = next_load++;
    loads[number] = {name, info.dli_fbase};
    return number;
}

void unload_begins(unsigned number)
{
    std::lock_guard lock(modules_mutex);
    loads[number].unloading = true;
}

// The module's exit has returned: a kernel thread of it that has not left its code would run
// code that is gone.
void check_threads_left(unsigned number, const std::string &name)
{
    for (const std::string &comm : ksim::detail::threads_in_module(number))
        report("kernel thread " + comm + " still runs code of module " + name +
               " after its unload");
}

// Nothing of a module is unmapped while a kernel thread still runs: the loader reports a thread
// that would have run gone code instead of crashing on it.
void wait_for_kernel_threads()
{
    for (int i = 0; i < 10000 && !ksim::live_kernel_threads().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

KAPI int try_module_get(struct module *module)
{
    if (!module)
        return 1;
    std::lock_guard lock(refcount_mutex);
    if (module->state == MODULE_STATE_GOING)
        return 0;
    atomic_inc(&module->refcnt);
    return 1;
}

KAPI void module_put(struct module *module)
{
    if (module)
        atomic_dec(&module->refcnt);
}

KAPI unsigned int module_refcount(struct module *module)
{
    return static_cast<unsigned>(atomic_read(&module->refcnt));
}

namespace ksim
{

const char *kernel_vermagic()
{
    return VERMAGIC_STRING;
}

int insmod(const std::string &path)
{
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        printk("<3>insmod: %s\n", dlerror());
        return -ENOEXEC;
    }
    auto *mod = static_cast<struct module *>(dlsym(handle, "__this_module"));
    auto *magic = static_cast<const char *>(dlsym(handle, "__mod_vermagic"));
    auto *init = reinterpret_cast<int (*)(void)>(dlsym(handle, "init_module"));
    if (!mod || !magic) {
        printk("<3>insmod: %s is not a module\n", path.c_str());
        dlclose(handle);
        return -ENOEXEC;
    }
    if (vermagic != magic) {
        printk("<3>%s: version magic '%s' should be '%s'\n", mod->name, magic + 9, VERMAGIC_STRING);
        dlclose(handle);
        return -ENOEXEC;
    }
    {
        std::lock_guard lock(modules_mutex);
        if (modules.count(mod->name)) {
            dlclose(handle);
            return -EEXIST;
        }
        modules[mod->name] = {handle, mod};
    }
    unsigned number = register_load(mod->name, mod);
    {
        std::lock_guard lock(modules_mutex);
        modules[mod->name].number = number;
    }
    {
        std::lock_guard lock(refcount_mutex);
        mod->state = MODULE_STATE_COMING;
        atomic_set(&mod->refcnt, 0);
    }
    int ret = init ? init() : 0;
    if (ret < 0) {
        {
            std::lock_guard lock(refcount_mutex);
            mod->state = MODULE_STATE_GOING;
        }
        unload_begins(number);
        check_threads_left(number, mod->name);
        {
            std::lock_guard lock(modules_mutex);
            modules.erase(mod->name);
        }
        wait_for_kernel_threads();
        dlclose(handle);
        return ret;
    }
    {
        std::lock_guard lock(refcount_mutex);
        mod->state = MODULE_STATE_LIVE;
    }
    return 0;
}

int rmmod(const std::string &name)
{
    loaded_module lm;
    {
        std::lock_guard lock(modules_mutex);
        auto it = modules.find(name);
        if (it == modules.end())
            return -ENOENT;
        lm = it->second;
    }
    {
        std::lock_guard lock(refcount_mutex);
        if (atomic_read(&lm.mod->refcnt) != 0)
            return -EWOULDBLOCK;
        lm.mod->state = MODULE_STATE_GOING;
    }
    unload_begins(lm.number);
    auto *exit = reinterpret_cast<void (*)(void)>(dlsym(lm.handle, "cleanup_module"));
    if (exit)
        exit();
    check_threads_left(lm.number, name);
    {
        std::lock_guard lock(modules_mutex);
        modules.erase(name);
    }
    wait_for_kernel_threads();
    dlclose(lm.handle);
    return 0;
}

std::vector<std::string> unload_reports()
{
    std::lock_guard lock(modules_mutex);
    return reports;
}

void clear_unload_reports()
{
    std::lock_guard lock(modules_mutex);
    reports.clear();
}

bool module_loaded(const std::string &name)
{
    std::lock_guard lock(modules_mutex);
    return modules.count(name) != 0;
}

void *module_symbol(const std::string &name, const std::string &symbol)
{
    std::lock_guard lock(modules_mutex);
    auto it = modules.find(name);
    return it == modules.end() ? nullptr : dlsym(it->second.handle, symbol.c_str());
}

std::string modinfo(const std::string &name, const std::string &tag)
{
    std::lock_guard lock(modules_mutex);
    auto it = modules.find(name);
    if (it == modules.end())
        return {};
    auto *field = static_cast<const char *>(dlsym(it->second.handle, ("__mod_" + tag).c_str()));
    if (!field)
        return {};
    std::string s = field;
    return s.substr(s.find('=') + 1);
}

namespace detail
{

unsigned module_of_code(const void *address)
{
    Dl_info info{};
    if (!dladdr(address, &info))
        return 0;
    std::lock_guard lock(modules_mutex);
    for (const auto &[name, lm] : modules) {
        auto it = loads.find(lm.number);
        if (it != loads.end() && it->second.base == info.dli_fbase)
            return lm.number;
    }
    return 0;
}

void kernel_thread_returned(unsigned module, const std::string &comm)
{
    if (!module)
        return;
    std::string name;
    {
        std::lock_guard lock(modules_mutex);
        const module_load &load = loads[module];
        if (!load.unloading)
            return;
        name = load.name;
    }
    report("kernel thread " + comm + " returned into module " + name + " after its unload began");
}

} // namespace detail

} // namespace ksim
