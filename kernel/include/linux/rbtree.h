#pragma once

#include <linux/kernel.h>

// Red-black trees: the caller walks down to the insertion point itself, links the node with
// rb_link_node and then rebalances with rb_insert_color.
struct rb_node {
    unsigned long rb_parent_color; // parent pointer, with the colour in the low bit
#define RB_RED 0
#define RB_BLACK 1
    struct rb_node *rb_right;
    struct rb_node *rb_left;
} __attribute__((aligned(sizeof(long))));

struct rb_root {
    struct rb_node *rb_node;
};

#define rb_parent(r) ((struct rb_node *)((r)->rb_parent_color & ~3UL))
#define rb_color(r) ((r)->rb_parent_color & 1)
#define rb_is_red(r) (!rb_color(r))
#define rb_is_black(r) rb_color(r)
#define rb_set_red(r) ((r)->rb_parent_color &= ~1UL)
#define rb_set_black(r) ((r)->rb_parent_color |= 1UL)

static inline void rb_set_parent(struct rb_node *rb, struct rb_node *p)
{
    rb->rb_parent_color = (rb->rb_parent_color & 3UL) | (unsigned long)p;
}
static inline void rb_set_color(struct rb_node *rb, int color)
{
    rb->rb_parent_color = (rb->rb_parent_color & ~1UL) | (unsigned long)color;
}

#define RB_ROOT                                                                                    \
    {                                                                                              \
        NULL                                                                                       \
    }
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define RB_EMPTY_ROOT(root) ((root)->rb_node == NULL)

KAPI void rb_insert_color(struct rb_node *node, struct rb_root *root);
KAPI void rb_erase(struct rb_node *node, struct rb_root *root);
KAPI struct rb_node *rb_first(const struct rb_root *root);
KAPI struct rb_node *rb_last(const struct rb_root *root);
KAPI struct rb_node *rb_next(const struct rb_node *node);
KAPI struct rb_node *rb_prev(const struct rb_node *node);
// Puts victim's replacement in its place without rebalancing (the keys must sort the same).
KAPI void rb_replace_node(struct rb_node *victim, struct rb_node *replacement,
                          struct rb_root *root);

static inline void rb_link_node(struct rb_node *node, struct rb_node *parent,
                                struct rb_node **rb_link)
{
    node->rb_parent_color = (unsigned long)parent;
    node->rb_left = node->rb_right = NULL;
    *rb_link = node;
}
