#pragma once

// Trees keyed by a 64-bit number: from a key to a page (the per-request page cache of chunk
// copies, the per-session cache of filesystem metadata), and from a chunk to its read hold.
#include <linux/types.h>
#include <linux/rbtree.h>

#include "work_records.h"

struct page *rb_search(struct rb_root *root, u64 n);
void rb_insert(struct rb_root *root, struct rb_cache *node);
// Empties a tree of pages, freeing its nodes and their pages, or its nodes only.
void rb_free_node_and_page(struct rb_root *root);
void rb_free_node(struct rb_root *root);
struct rb_wl *rb_serach_wl(struct rb_root *root, u64 n);
void rb_instert_wl(struct rb_root *root, struct rb_wl *node);
