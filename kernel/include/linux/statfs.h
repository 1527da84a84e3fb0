#pragma once

#include <linux/types.h>

typedef struct {
    int val[2];
} __kernel_fsid_t;

// Figures of a mounted filesystem; block counts are in units of f_bsize.
struct kstatfs {
    long f_type;
    long f_bsize;
    u64 f_blocks;
    u64 f_bfree;
    u64 f_bavail; // free blocks an unprivileged user may take
    u64 f_files;
    u64 f_ffree;
    __kernel_fsid_t f_fsid;
    long f_namelen;
    long f_frsize;
    long f_spare[5];
};
