// Allocation awareness by filesystem type.
#include <asm/semaphore.h>

#include "fs_alloc.h"
#include "ext_alloc.h"
#include "reiser_alloc.h"

static int test_by_type(struct cow_session *cs, struct bio *bio, make_request_fn *savedMRF)
{
    if (cs->fs_type == FS_TYPE_EXT)
        return is_ext_block_alloc(cs, bio, savedMRF);
    return is_reiser_block_alloc(cs, bio, savedMRF);
}

int is_fs_block_alloc(struct cow_session *cs, struct bio *bio, make_request_fn *savedMRF)
{
    if (atomic_read(&cs->exclude_unallocated) == 0 ||
        (cs->fs_type != FS_TYPE_EXT && cs->fs_type != FS_TYPE_REISERFS))
        return 1;
    down(&cs->alloc_lock);
    // A test that ran meanwhile may have found the filesystem beyond judging.
    int alloc = atomic_read(&cs->exclude_unallocated) ? test_by_type(cs, bio, savedMRF) : 1;
    up(&cs->alloc_lock);
    return alloc;
}
