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
// unset_mrf for a disk known only by its numbers, when no block device of it is open any more.
int unset_mrf_disk(int major, int first_minor, saved_mrf_table *table);
// Gives back a hold on the hook of the disk that holds dev, open or not.
int unset_mrf_dev(dev_t dev, int major, int first_minor, saved_mrf_table *table);
make_request_fn *get_mrf(struct block_device *bdev, saved_mrf_table *table);
struct block_device *get_block_device(dev_t dev);
make_request_fn *setMRFQ(struct request_queue *q, make_request_fn *newMRF);
make_request_fn *setMRF(struct block_device *bdev, make_request_fn *newMRF);
void inc_mrf_count(int major, int first_minor, saved_mrf_table *table);
void dec_mrf_count(int major, int first_minor, saved_mrf_table *table);
void free_mrf_table(saved_mrf_table *table);
