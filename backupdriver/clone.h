#pragma once

// The virtual block devices that serve each session's frozen image: block major 121, one minor
// each, the minor being the session's id.
#include <linux/types.h>
#include <linux/genhd.h>
#include <linux/blkdev.h>
#include <linux/rwsem.h>
#include <asm/atomic.h>

#define CLONE_MAJOR 121
#define CLONE_NAME "clone"
#define MAX_REPLICAS 255

struct cow_session;

struct blkdev_replica {
    struct gendisk *disk;
    struct request_queue *q;
    struct hd_struct p;
    struct cow_session *cs;
    dev_t dev;
    unsigned long max_sectors;
    unsigned int max_hw_sectors;
    unsigned short max_phys_segments;
    unsigned short max_hw_segments;
    unsigned short hardsect_size;
    unsigned int max_segment_size;
    unsigned long seg_boundary_mask;
    unsigned int dma_alignment;
    int openers; // opens of the device not yet released, under replica_open_lock
    int closed;  // set by a stop: no open succeeds any more
};

extern struct blkdev_replica *replicas[MAX_REPLICAS];
extern atomic_t clone_count;
extern struct rw_semaphore rw_mutex;

int next_replica(void);
int blkdev_clone(dev_t dev, struct cow_session *cs, make_request_fn *mrf);
int blkdev_unclone(int clone_id);
struct blkdev_replica *get_blkdev_replica(int clone_id);
// Whether the device of that id shows the image of cs.
bool replica_serves(int clone_id, struct cow_session *cs);
struct request_queue *get_clone_queue(int clone_id);
sector_t get_sects(int clone_id);
int clone_make_request(struct request_queue *q, struct bio *bio);
int clone_init(void);
void clone_exit(void);
int new_replica(dev_t dev, struct request_queue *q, struct cow_session *cs);
void init_replica(int clone_id, make_request_fn *mrf);
void destroy_replica(int clone_id);
int clone_ioctl(struct inode *inode, struct file *file, unsigned cmd, unsigned long arg);
int clone_open(struct inode *inode, struct file *file);
int clone_release(struct inode *inode, struct file *file);
// Refuses every later open of the device, unless it is open now: then -EBUSY and nothing changes.
int close_replica_to_opens(int clone_id);
