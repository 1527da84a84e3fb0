#pragma once

// The make_request hook table: per disk, the make_request function the module replaced and how
// many holders want the module's function on the disk's queue.
#include <linux/types.h>
#include <linux/blkdev.h>
#include <asm/atomic.h>

#define MRF_TABLE_SIZE 255

struct saved_mrf {
    atomic_t count;
    make_request_fn *mrf;
    struct request_queue *q; // the queue the module's function was put on
};

typedef struct saved_mrf *saved_mrf_table[MRF_TABLE_SIZE][MRF_TABLE_SIZE];

extern saved_mrf_table savedMRFS;

int set_mrf(struct block_device *bdev, make_request_fn *newMRF, saved_mrf_table *table);
int unset_mrf(struct block_device *bdev, saved_mrf_table *table);
// unset_mrf for a disk known only by its numbers, when no block device of it is held.
int unset_mrf_disk(int major, int first_minor, saved_mrf_table *table);
make_request_fn *get_mrf(struct block_device *bdev, saved_mrf_table *table);
// The function saved from q by the hook of a disk of this major that shares q with the disk of a
// request (disks of one controller share a queue): what that disk's requests pass on to while it
// is not hooked itself. NULL when no hooked disk of the major has q.
make_request_fn *get_mrf_of_queue(struct request_queue *q, int major, saved_mrf_table *table);
// A disk replaced under the same numbers while its hook was held keeps its numbers' entry, whose
// holds sit on the old disk's queue. Whether the disk of bdev is unhooked or hooked on the queue
// it has now.
int hook_on_current_queue(struct block_device *bdev, saved_mrf_table *table);
// Moves the entry's holds from the old disk's queue to the current one when they are exactly
// `holds` (all the holders that know the disk is gone): the old queue gets its function back and
// the current one the module's. 0 done; 1 when other holds remain, nothing changed.
int move_mrf_holds(struct block_device *bdev, int holds, make_request_fn *newMRF,
                   saved_mrf_table *table);
make_request_fn *setMRFQ(struct request_queue *q, make_request_fn *newMRF);
make_request_fn *setMRF(struct block_device *bdev, make_request_fn *newMRF);
void inc_mrf_count(int major, int first_minor, saved_mrf_table *table);
void dec_mrf_count(int major, int first_minor, saved_mrf_table *table);
void free_mrf_table(saved_mrf_table *table);
