// The session registry, the session record's failure mark and user count, the in-flight
// protocol and slot counter, the per-session trees, and the change-tracking registry.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/fs.h>
#include <linux/mm.h>

#include "cow.h"
#include "mrf.h"
#include "session.h"

LIST_HEAD(session_list_head);
int session_count = 0;
LIST_HEAD(ct_list_head);

// The failure mark. The flag is set before the text, so a reader that sees the text also sees
// the flag.
void invalidate_session(struct cow_session *cs, const char *reason)
{
    if (!cs)
        return;
    WRITE_ONCE(cs->error, 1);
    strncpy(cs->errorMsg, reason, SESSION_ERROR_TEXT);
}

int is_error(struct cow_session *cs) { return READ_ONCE(cs->error) != 0; }
int not_valid_session(struct cow_session *cs) { return READ_ONCE(cs->error) != 0; }
int is_shutdown(struct cow_session *cs) { return atomic_read(&cs->sd) != 0; }
int is_valid_session(struct cow_session *cs)
{
    return atomic_read(&cs->sd) == 0 && READ_ONCE(cs->error) == 0;
}

void inc_users(struct cow_session *cs)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->users_lock, flags);
    cs->cs_users++;
    spin_unlock_irqrestore(&cs->users_lock, flags);
}

void dec_users(struct cow_session *cs)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->users_lock, flags);
    if (cs->cs_users > 0)
        cs->cs_users--;
    spin_unlock_irqrestore(&cs->users_lock, flags);
}

u64 get_users(struct cow_session *cs)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->users_lock, flags);
    u64 users = cs->cs_users;
    spin_unlock_irqrestore(&cs->users_lock, flags);
    return users;
}

void stop_all_cow_sessions(void)
{
    struct cow_session *cs;
    list_for_each_entry(cs, &session_list_head, list) stop_cow_session(cs);
}

void put_all_cow_sessions(void)
{
    while (!list_empty(&session_list_head)) {
        struct cow_session *cs = list_first_entry(&session_list_head, struct cow_session, list);
        down(&session_list_lock);
        list_del(&cs->list);
        up(&session_list_lock);
        put_cow_session(cs);
    }
}

int get_cow_session_count(void)
{
    int n = 0;
    struct list_head *pos;
    list_for_each(pos, &session_list_head) n++;
    return n;
}

void calcTimeDiff(struct timespec *start, struct timespec *end, struct timespec *timeDiff)
{
    memset(timeDiff, 0, sizeof(*timeDiff));
    timeDiff->tv_sec = end->tv_sec - start->tv_sec;
    timeDiff->tv_nsec = end->tv_nsec - start->tv_nsec;
    if (timeDiff->tv_nsec < 0) {
        timeDiff->tv_sec -= 1;
        timeDiff->tv_nsec += 1000000000L;
    }
}

// The in-flight protocol: references are counted under if_lock, and the reference that brings
// the count to zero unlinks and frees the entry in the same critical section.
struct if_chunk *get_and_inc_if(struct cow_session *cs, u64 chunk)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->if_lock, flags);
    struct if_chunk *ic = get_if_chunk(&cs->if_table, chunk);
    if (ic)
        atomic_inc(&ic->count);
    spin_unlock_irqrestore(&cs->if_lock, flags);
    return ic;
}

void add_and_inc_if(struct cow_session *cs, struct if_chunk *ic)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->if_lock, flags);
    atomic_inc(&ic->count);
    add_if_chunk(&cs->if_table, ic);
    spin_unlock_irqrestore(&cs->if_lock, flags);
}

void put_and_dec_if(struct cow_session *cs, struct if_chunk *ic)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->if_lock, flags);
    if (atomic_dec_and_test(&ic->count)) {
        list_del(&ic->list);
        free_if_chunk(ic);
    }
    spin_unlock_irqrestore(&cs->if_lock, flags);
}

void inc_if(struct cow_session *cs, struct if_chunk *ic)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->if_lock, flags);
    atomic_inc(&ic->count);
    spin_unlock_irqrestore(&cs->if_lock, flags);
}

void dec_if(struct cow_session *cs, struct if_chunk *ic)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->if_lock, flags);
    atomic_dec(&ic->count);
    spin_unlock_irqrestore(&cs->if_lock, flags);
}

void set_chunk_pos(struct cow_session *cs, struct cow_chunk *cc)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->pos_lock, flags);
    cc->new_chunk = cs->pos;
    cs->pos++;
    spin_unlock_irqrestore(&cs->pos_lock, flags);
}

// Trees keyed by a 64-bit number. A search stops at the first equal key on its path; an
// insertion sends equal keys to the right.
template <typename Node> static Node *tree_search(struct rb_root *root, u64 n)
{
    struct rb_node *node = root->rb_node;
    while (node) {
        Node *entry = rb_entry(node, Node, node);
        if (entry->n > n)
            node = node->rb_left;
        else if (entry->n < n)
            node = node->rb_right;
        else
            return entry;
    }
    return NULL;
}

template <typename Node> static void tree_insert(struct rb_root *root, Node *new_node)
{
    struct rb_node **link = &root->rb_node;
    struct rb_node *parent = NULL;
    while (*link) {
        parent = *link;
        Node *entry = rb_entry(parent, Node, node);
        link = entry->n <= new_node->n ? &parent->rb_right : &parent->rb_left;
    }
    rb_link_node(&new_node->node, parent, link);
    rb_insert_color(&new_node->node, root);
}

struct page *rb_search(struct rb_root *root, u64 n)
{
    struct rb_cache *node = tree_search<struct rb_cache>(root, n);
    return node ? node->p : NULL;
}

void rb_insert(struct rb_root *root, struct rb_cache *node) { tree_insert(root, node); }

struct rb_wl *rb_serach_wl(struct rb_root *root, u64 n) { return tree_search<struct rb_wl>(root, n); }

void rb_instert_wl(struct rb_root *root, struct rb_wl *node) { tree_insert(root, node); }

static void empty_tree(struct rb_root *root, bool free_pages)
{
    struct rb_node *first;
    while ((first = rb_first(root)) != NULL) {
        struct rb_cache *node = rb_entry(first, struct rb_cache, node);
        rb_erase(first, root);
        if (free_pages && node->p) {
            __free_pages(node->p, 0);
            node->p = NULL;
        }
        put_rb_cache(node);
    }
}

void rb_free_node_and_page(struct rb_root *root) { empty_tree(root, true); }

void rb_free_node(struct rb_root *root) { empty_tree(root, false); }

// The change-tracking registry.
int any_cts_has_error(void)
{
    struct ct_session *cts;
    list_for_each_entry(cts, &ct_list_head, list)
    {
        if (atomic_read(&cts->started) && atomic_read(&cts->missed_write))
            return 1;
    }
    return 0;
}

void cts_set_error(struct ct_session *cts)
{
    if (!cts)
        return;
    printk("<6>%s: INFO: CTS has been disabled %d.%d[%llu+%llu]\n", VZT_NAME, cts->major,
           cts->first_minor, (unsigned long long)cts->start_sect,
           (unsigned long long)cts->nr_sects);
    atomic_set(&cts->missed_write, 1);
}

void error_all_cts(void)
{
    struct ct_session *cts;
    list_for_each_entry(cts, &ct_list_head, list)
    {
        if (atomic_read(&cts->started))
            cts_set_error(cts);
    }
}

void stop_all_cts(saved_mrf_table *table)
{
    struct ct_session *cts, *next;
    list_for_each_entry_safe(cts, next, &ct_list_head, list)
    {
        if (!atomic_read(&cts->started))
            continue;
        unset_mrf(bdget(cts->dev), table);
        down(&session_list_lock);
        atomic_set(&cts->started, 0);
        list_del(&cts->list);
        up(&session_list_lock);
    }
}

struct cow_session *alloc_cow_session(void)
{
    struct cow_session *cs = (struct cow_session *)kmalloc(sizeof(struct cow_session), GFP_NOIO);
    if (cs)
        memset(cs, 0, sizeof(*cs));
    return cs;
}

static void kfree_and_clear(void *pointer_to_pointer)
{
    void **p = (void **)pointer_to_pointer;
    kfree(*p);
    *p = NULL;
}

void put_cow_session(struct cow_session *cs)
{
    if (!cs)
        return;
    kfree_and_clear(&cs->snap_info);
    kfree_and_clear(&cs->other_info);
    kfree_and_clear(&cs->debug_info);
    kfree_and_clear(&cs->real_thread);
    kfree_and_clear(&cs->virt_thread);
    kfree_and_clear(&cs->mrf_thread);
    put_cow_chunk_table(&cs->chunk_table);
    put_cow_if_table(&cs->if_table);
    rb_free_node_and_page(&cs->page_tree);
    rb_free_node(&cs->block_tree);
    kfree(cs);
}

// Sessions are built, started and stopped by the session life that arrives with the session
// threads, backing files and virtual devices; until then no start gets a session.
struct cow_session *new_cow_session(struct snap_shot_request *) { return NULL; }
int start_cow_session(struct cow_session *) { return 1; }
int stop_cow_session(struct cow_session *) { return 0; }
