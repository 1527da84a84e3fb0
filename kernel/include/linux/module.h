#pragma once

#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/version.h>
#include <asm/atomic.h>

#define MODULE_NAME_LEN 60

enum module_state { MODULE_STATE_LIVE, MODULE_STATE_COMING, MODULE_STATE_GOING };

struct module {
    enum module_state state;
    char name[MODULE_NAME_LEN];
    int (*init)(void);
    void (*exit)(void);
    atomic_t refcnt; // open files and devices whose operations the module owns
};

// Every module has one record, named by the build.
extern "C" KSYM_EXPORT struct module __this_module;
#define THIS_MODULE (&__this_module)

KAPI int try_module_get(struct module *module);
KAPI void module_put(struct module *module);
KAPI unsigned int module_refcount(struct module *module);

#define module_init(initfn)                                                                        \
    extern "C" KSYM_EXPORT int init_module(void)                                                   \
    {                                                                                              \
        return initfn();                                                                           \
    }
#define module_exit(exitfn)                                                                        \
    extern "C" KSYM_EXPORT void cleanup_module(void)                                               \
    {                                                                                              \
        exitfn();                                                                                  \
    }

// Module information, read by the loader by symbol.
#define MODULE_INFO(tag, info) extern "C" KSYM_EXPORT const char __mod_##tag[] = #tag "=" info
#define MODULE_LICENSE(x) MODULE_INFO(license, x)
#define MODULE_DESCRIPTION(x) MODULE_INFO(description, x)
#define MODULE_VERSION(x) MODULE_INFO(version, x)
#define MODULE_AUTHOR(x) MODULE_INFO(author, x)

// The version magic a module is built with; the loader refuses one that is not its own.
#define VERMAGIC_STRING UTS_RELEASE " mod_unload 386 "
