// vztfuse: lets the host's own filesystem drivers write through the snapshot driver. It loads
// the driver on the simulated kernel, makes a disk over an image file, and serves the partition
// (writes take the driver's hook) and, while a session runs, its virtual device as files in a
// directory, for a loop device, mount, fsck, fio and the like. A session is started and stopped by
// writing "start" or "stop" to the file "control" there; freeze the filesystem around the start.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <ksim/log.h>
#include <ksim/module.h>

#include "agent.h"
#include "partition_bridge.h"

namespace
{

// Set only by the signal handlers; volatile sig_atomic_t so the wait loop sees the change.
volatile sig_atomic_t stopping = 0;

void usage()
{
    fprintf(stderr,
            "usage: vztfuse --image FILE [--start SECTOR] [--sectors N] [--type NAME]\n"
            "               [--backing BASE] [--module PATH] MOUNTPOINT\n"
            "  --image FILE    disk image; the partition lies in it from SECTOR (2048) for N\n"
            "                  sectors (to the end)\n"
            "  --type NAME     filesystem type name the partition is mounted as (ext4)\n"
            "  --backing BASE  backing files of sessions (/tmp/vztfuse)\n"
            "Files served in MOUNTPOINT: sdb1 (the partition), control (write start or stop),\n"
            "vzt<N> (a running session's frozen image, read-only).\n");
}

struct options {
    vzt::bridge::bridge_config bridge;
    std::string backing = "/tmp/vztfuse";
    // The module path defaults to one fixed when the tool is built.
    std::string module = VZT_MODULE_PATH;
};

bool parse(int argc, char **argv, options &opt)
{
    // An option given as the last argument has no value, falls through to the final else and fails
    // parsing, as does any second non-option word. Numbers go through strtoull, so a non-numeric
    // value reads as 0.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--image" && has_value)
            opt.bridge.image = argv[++i];
        else if (a == "--start" && has_value)
            opt.bridge.start = strtoull(argv[++i], nullptr, 10);
        else if (a == "--sectors" && has_value)
            opt.bridge.sectors = strtoull(argv[++i], nullptr, 10);
        else if (a == "--type" && has_value)
            opt.bridge.type = argv[++i];
        else if (a == "--backing" && has_value)
            opt.backing = argv[++i];
        else if (a == "--module" && has_value)
            opt.module = argv[++i];
        else if (a[0] != '-' && opt.bridge.mountpoint.empty())
            opt.bridge.mountpoint = a;
        else
            return false;
    }
    return !opt.bridge.image.empty() && !opt.bridge.mountpoint.empty();
}

} // namespace

int main(int argc, char **argv)
{
    options opt;
    if (!parse(argc, argv, opt)) {
        usage();
        return 2;
    }
    std::string why;
    // Only a warning: loading the driver and serving still go ahead.
    if (!vzt::bridge::fuse_and_loop_usable(why))
        fprintf(stderr, "vztfuse: warning: %s\n", why.c_str());
    ksim::log_to_stderr(true);
    vzt::make_control_node();
    // Nothing else has been set up yet, so a failed load just exits.
    if (ksim::insmod(opt.module) != 0) {
        fprintf(stderr, "vztfuse: cannot load %s\n", opt.module.c_str());
        return 1;
    }
    int status = 0;
    {
        vzt::agent agent;
        vzt::bridge::partition_bridge bridge;
        if (!bridge.open(opt.bridge, why)) {
            fprintf(stderr, "vztfuse: %s\n", why.c_str());
            status = 1;
        } else {
            // id 0 means no session runs; request is kept so that stop is sent the same request
            // start filled.
            int id = 0;
            snap_shot_request request{};
            vzt::bridge::served_file control;
            // The size only needs to let writes at offset 0 pass do_write's bounds check; reads
            // always return nothing.
            control.size = 4096;
            control.read = [](char *, size_t, uint64_t) { return 0; };
            // Runs on FUSE threads and changes id and request by reference. Commands match as
            // prefixes, so "start" followed by a newline works. A start while a session runs, a
            // stop while none does, or anything else gets EINVAL. Success returns len so the
            // writer sees the whole command taken.
            control.write = [&](const char *buf, size_t len, uint64_t) {
                std::string command(buf, len);
                if (command.rfind("start", 0) == 0 && id == 0) {
                    std::string name = bridge.partition_name();
                    request = vzt::start_request(static_cast<int>(bridge.major()),
                                                 static_cast<int>(bridge.minor()), name,
                                                 "/dev/" + name, opt.backing);
                    if (agent.start(request).value != 0)
                        return -EIO;
                    id = request.id;
                    printf("vztfuse: session %d: %s\n", id, bridge.serve_virtual(id).c_str());
                } else if (command.rfind("stop", 0) == 0 && id != 0) {
                    // The virtual device's file is withdrawn before the session it reads from is
                    // stopped.
                    bridge.unserve_virtual(id);
                    if (agent.stop(request).value != 0)
                        return -EIO;
                    id = 0;
                } else {
                    return -EINVAL;
                }
                return static_cast<int>(len);
            };
            bridge.serve("control", std::move(control));
            printf("vztfuse: serving %s\n", bridge.partition_file().c_str());
            // The handlers only set the flag; pause returns on each signal and the loop checks it
            // again.
            signal(SIGINT, [](int) { stopping = 1; });
            signal(SIGTERM, [](int) { stopping = 1; });
            while (!stopping)
                pause();
            // A session still running at exit is withdrawn and stopped; the stop's result is not
            // checked.
            if (id) {
                bridge.unserve_virtual(id);
                agent.stop(request);
            }
            bridge.close();
        }
    }
    // Runs whether or not the bridge opened, and a failed unload alone makes the exit status 1.
    if (ksim::rmmod("vztdriver") != 0)
        status = 1;
    return status;
}
