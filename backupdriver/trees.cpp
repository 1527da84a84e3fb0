// Trees keyed by a 64-bit number. A search stops at the first equal key on its path; an
// insertion sends equal keys to the right.
#include <linux/kernel.h>
#include <linux/mm.h>

#include "trees.h"

// Node must have an rb_node member named node and a u64 key n. The result is NULL when no key
// matches.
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
        // A duplicate key goes below and to the right of any equal key already there, so
        // duplicates are allowed.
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

void rb_insert(struct rb_root *root, struct rb_cache *node)
{
    tree_insert(root, node);
}

struct rb_wl *rb_serach_wl(struct rb_root *root, u64 n)
{
    return tree_search<struct rb_wl>(root, n);
}

void rb_instert_wl(struct rb_root *root, struct rb_wl *node)
{
    tree_insert(root, node);
}

// Every node is read as an rb_cache, so this only suits trees of those. The leftmost node is
// erased before it is released, so the tree never holds a freed node. Pages are freed as order 0.
static void empty_tree(struct rb_root *root, bool free_pages)
{
    struct rb_node *first;
    while ((first = rb_first(root)) != NULL) {
        struct rb_cache *node = rb_entry(first, struct rb_cache, node);
        rb_erase(first, root);
        if (free_pages && node->p) {
            __free_pages(node->p, 0);
            // Cleared before the node is put, so the put never sees a freed page.
            node->p = NULL;
        }
        put_rb_cache(node);
    }
}

void rb_free_node_and_page(struct rb_root *root)
{
    empty_tree(root, true);
}

void rb_free_node(struct rb_root *root)
{
    empty_tree(root, false);
}
