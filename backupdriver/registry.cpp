// The session list, and matching requests to sessions.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/bio.h>
#include <linux/fs.h>
#include <linux/genhd.h>

#include "registry.h"

LIST_HEAD(session_list_head);
int session_count = 0;
struct semaphore session_list_lock;

void list_session(struct cow_session *cs)
{
    down(&session_list_lock);
    list_add_tail(&cs->list, &session_list_head);
    up(&session_list_lock);
}

void unlist_session(struct cow_session *cs)
{
    down(&session_list_lock);
    list_del(&cs->list);
    up(&session_list_lock);
}

struct cow_session *find_session(int id)
{
    struct cow_session *cs;
    list_for_each_entry(cs, &session_list_head, list)
    {
        if (cs->clone_id == id)
            return cs;
    }
    return NULL;
}

int get_cow_session_count(void)
{
    int n = 0;
    struct list_head *pos;
    list_for_each(pos, &session_list_head) n++;
    return n;
}

void check_bio(struct bio *bio)
{
    if (!bio)
        printk("<3>%s: ERROR: NO: bio\n", VZT_NAME);
    else if (!bio->bi_bdev)
        printk("<3>%s: ERROR: NO: bio->bi_bdev\n", VZT_NAME);
    else if (!bio->bi_bdev->bd_disk)
        printk("<3>%s: ERROR: NO: bio->bi_bdev->bd_disk\n", VZT_NAME);
    else if (bio->bi_bdev->bd_disk->major == 0)
        printk("<3>%s: ERROR: NO: bio->bi_bdev->bd_disk->major\n", VZT_NAME);
}

static bool same_disk(struct cow_session *cs, struct bio *bio)
{
    struct gendisk *disk = bio->bi_bdev->bd_disk;
    return (int)MAJOR(cs->dev) == disk->major && cs->first_minor == disk->first_minor;
}

// Whether the request's first sector lies on the session's partition.
static bool session_holds(struct cow_session *cs, struct bio *bio)
{
    sector_t s = bio->bi_sector;
    return same_disk(cs, bio) && cs->part.start_sect <= s &&
           s < cs->part.start_sect + cs->part.nr_sects;
}

// Whether any sector of the request lies on the session's partition: a write to the whole disk
// may run from one partition into the next. A request without data counts its first sector.
static bool session_overlaps(struct cow_session *cs, struct bio *bio)
{
    sector_t first = bio->bi_sector;
    sector_t end = first + (bio->bi_size ? ((u64)bio->bi_size + 511) / 512 : 1);
    return same_disk(cs, bio) && cs->part.start_sect < end &&
           first < cs->part.start_sect + cs->part.nr_sects;
}

struct session_node *get_session_node(struct cow_session *cs)
{
    struct session_node *node = (struct session_node *)kmalloc(sizeof(*node), GFP_NOIO);
    if (!node)
        node = (struct session_node *)kmalloc(sizeof(*node), GFP_NOIO);
    if (!node)
        return NULL;
    inc_users(cs);
    node->cs = cs;
    return node;
}

void put_session_node(struct session_node *node)
{
    dec_users(node->cs);
    node->cs = NULL;
    kfree(node);
}

u64 get_cow_sessions(struct bio *bio, struct list_head *nodes)
{
    u64 count = 0;
    check_bio(bio);
    struct cow_session *cs;
    list_for_each_entry(cs, &session_list_head, list)
    {
        if (!session_overlaps(cs, bio) || READ_ONCE(cs->error) || atomic_read(&cs->sd))
            continue;
        // The request is of another disk under the session's numbers, or the session's own disk
        // was removed: copying for it would put another disk's data in the image.
        if (bio->bi_bdev->bd_disk != origin_disk(cs) || origin_replaced(cs)) {
            fail_replaced_origin(cs);
            continue;
        }
        struct session_node *node = get_session_node(cs);
        if (!node) {
            printk("<3>%s: ERROR: Could not allocate session node!", VZT_NAME);
            // The session would miss this write's old contents: its image is no longer exact.
            invalidate_session(cs, "OUT OF MEMEORY");
            continue;
        }
        list_add_tail(&node->list, nodes);
        count++;
    }
    return count;
}

void put_cow_sessions(struct list_head *nodes)
{
    struct session_node *node, *next;
    list_for_each_entry_safe(node, next, nodes, list)
    {
        list_del(&node->list);
        put_session_node(node);
    }
}

struct cow_session *get_cow_session(struct bio *bio)
{
    struct cow_session *cs;
    list_for_each_entry(cs, &session_list_head, list)
    {
        if (session_holds(cs, bio) && bio->bi_bdev->bd_disk == origin_disk(cs) &&
            !READ_ONCE(cs->error))
            return cs;
    }
    return NULL;
}

int get_session_and_chunk(struct bio *bio, struct cow_session **csp, sector_t *chunk)
{
    struct cow_session *cs = get_cow_session(bio);
    if (!cs)
        return 0;
    *csp = cs;
    *chunk = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift,
                       bio->bi_sector - cs->part.start_sect);
    return 1;
}
