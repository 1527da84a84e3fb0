// Allocation awareness by filesystem type.
#include "fs_alloc.h"
#include "ext_alloc.h"
#include "reiser_alloc.h"

int is_fs_block_alloc(struct cow_session *cs, struct bio *bio, make_request_fn *savedMRF)
{
    if (atomic_read(&cs->exclude_unallocated) == 0)
        return 1;
    if (cs->fs_type == FS_TYPE_EXT)
        return is_ext_block_alloc(cs, bio, savedMRF);
    if (cs->fs_type == FS_TYPE_REISERFS)
        return is_reiser_block_alloc(cs, bio, savedMRF);
    return 1;
}
