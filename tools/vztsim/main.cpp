// vztsim: runs the snapshot driver end to end on the simulated kernel, as a backup agent would,
// and prints what it did together with the kernel log.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <ksim/log.h>
#include <ksim/memory.h>
#include <ksim/module.h>

#include "agent.h"

namespace {

struct options {
    std::string module = VZT_MODULE_PATH;
};

bool parse(int argc, char **argv, options &opt)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--module" && i + 1 < argc) {
            opt.module = argv[++i];
        } else {
            fprintf(stderr, "usage: vztsim [--module PATH]\n");
            return false;
        }
    }
    return true;
}

int fail(const char *what, int err)
{
    fprintf(stderr, "vztsim: %s failed (%d)\n", what, err);
    for (const auto &line : ksim::log_lines())
        fprintf(stderr, "  %s\n", line.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    options opt;
    if (!parse(argc, argv, opt))
        return 2;

    printf("vztsim: loading %s\n", opt.module.c_str());
    vzt::make_control_node();
    if (int err = ksim::insmod(opt.module))
        return fail("insmod", err);

    {
        vzt::agent ag;
        if (!ag.is_open())
            return fail("open control device",
                        ag.open_error());

        version_info vi{};
        vzt::call_result r = ag.version(vi);
        if (r.value != 0)
            return fail("version", r.error);
        printf("driver version %llu.%llu.%llu build %llu\n", (unsigned long long)vi.major,
               (unsigned long long)vi.minor, (unsigned long long)vi.maint,
               (unsigned long long)vi.build);

        int count = -1;
        r = ag.session_count(count);
        if (r.value != 0)
            return fail("session count", r.error);
        printf("sessions: %d\n", count);

        std::vector<struct session_list> entries;
        r = ag.session_list(16, entries);
        if (r.value != 0)
            return fail("session list", r.error);
        for (const auto &e : entries)
            if (e.id)
                printf("  vzt%d: time %u, %llu chunks copied, mode %d, error %d\n", e.id, e.time,
                       (unsigned long long)e.changed_blocks, e.mode, e.error);

        r = ag.unload();
        if (r.value != 0)
            return fail("shutdown", r.error);
        printf("shutdown step done\n");
    }

    if (int err = ksim::rmmod("vztdriver"))
        return fail("rmmod", err);
    printf("driver unloaded; kernel objects left: kmalloc %ld, pages %ld, caches %zu\n",
           ksim::kmalloc_live(), ksim::pages_live(), ksim::slab_caches().size());

    printf("kernel log:\n");
    for (const auto &line : ksim::log_lines())
        printf("  %s\n", line.c_str());
    return 0;
}
