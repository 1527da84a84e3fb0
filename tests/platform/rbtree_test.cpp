// Red-black trees against std::multimap: random inserts (equal keys to the right, as the driver
// inserts) and erases, checking order, links and the colour rules after every step.
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <linux/rbtree.h>

namespace
{

using entries = std::vector<std::pair<int, int>>;

// Pool entry that links into the tree through its embedded node; rb_entry maps a node pointer back
// to its item, so an item must stay at one address while it is linked.
struct item {
    struct rb_node node;
    int key;
    int serial; // tells equal keys apart
};

// Descends from the root, going left only when the new key is smaller, so a duplicate lands after
// every equal key already present. rb_link_node hangs it as a leaf, and rb_insert_color then
// recolours and rotates.
void insert(struct rb_root *root, item *it)
{
    struct rb_node **link = &root->rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        item *cur = rb_entry(parent, item, node);
        link = it->key < cur->key ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&it->node, parent, link);
    rb_insert_color(&it->node, root);
}

// Black nodes on every path below n (the same on all paths), or -1 when a rule is broken.
int black_height(const struct rb_node *n, const struct rb_node *parent)
{
    // A null child counts as one black leaf, so a single black node has height 2 and any result
    // above zero means a valid subtree.
    if (!n)
        return 1;
    // Checks every parent link against the node the recursion came from; the root is checked
    // against nullptr.
    if (rb_parent(n) != parent)
        return -1;
    if (rb_is_red(n) &&
        ((n->rb_left && rb_is_red(n->rb_left)) || (n->rb_right && rb_is_red(n->rb_right))))
        return -1;
    int left = black_height(n->rb_left, n);
    int right = black_height(n->rb_right, n);
    // Checking only left < 0 is enough: a broken right side gives -1, and that never equals a
    // valid left height, which is at least 1.
    if (left < 0 || left != right)
        return -1;
    return left + (rb_is_black(n) ? 1 : 0);
}

// The ASSERTs here return only from this helper, so callers must check HasFatalFailure themselves.
void expect_matches(const struct rb_root *root, const std::multimap<int, int> &model)
{
    ASSERT_TRUE(!root->rb_node || rb_is_black(root->rb_node)) << "red root";
    ASSERT_GT(black_height(root->rb_node, nullptr), 0) << "colour rules or parent links broken";
    entries walked;
    for (struct rb_node *n = rb_first(root); n; n = rb_next(n)) {
        item *it = rb_entry(n, item, node);
        walked.emplace_back(it->key, it->serial);
    }
    // Multimap iteration yields pairs by key, then by insertion order within a key. That is the
    // order insert() gives equal keys.
    entries expected(model.begin(), model.end());
    ASSERT_EQ(walked, expected);
    entries backwards;
    for (struct rb_node *n = rb_last(root); n; n = rb_prev(n))
        backwards.emplace_back(rb_entry(n, item, node)->key, rb_entry(n, item, node)->serial);
    // Reversing the backward walk must give the forward order, which tests rb_last and rb_prev on
    // their own.
    entries forwards(backwards.rbegin(), backwards.rend());
    ASSERT_EQ(forwards, expected);
}

TEST(RbTree, EmptyTree)
{
    struct rb_root root = RB_ROOT;
    EXPECT_EQ(rb_first(&root), nullptr);
    EXPECT_EQ(rb_last(&root), nullptr);
}

TEST(RbTree, RandomInsertsAndErasesMatchAMultimap)
{
    for (unsigned seed : {1u, 7u, 2024u}) {
        std::mt19937 rng(seed);
        // Sized once and never grown, so the addresses of linked items never move.
        std::vector<item> pool(600);
        std::vector<item *> in_tree;
        std::multimap<int, int> model;
        struct rb_root root = RB_ROOT;
        int next = 0;
        for (int step = 0; step < 3000; ++step) {
            // After all 600 items are used, only erases remain. The loop stops early when the tree
            // is also empty.
            bool room = next < static_cast<int>(pool.size());
            if (!room && in_tree.empty())
                break;
            // Inserts about two steps in three, and always when the tree is empty.
            if (room && (in_tree.empty() || rng() % 3 != 0)) {
                item *it = &pool[next];
                it->key = static_cast<int>(rng() % 40); // many equal keys
                it->serial = next++;
                insert(&root, it);
                in_tree.push_back(it);
                model.emplace(it->key, it->serial); // multimap keeps equal keys in insertion order
            } else {
                size_t victim = rng() % in_tree.size();
                item *it = in_tree[victim];
                rb_erase(&it->node, &root);
                in_tree.erase(in_tree.begin() + static_cast<long>(victim));
                // Keys repeat, so the serial picks out the one model entry to erase.
                auto range = model.equal_range(it->key);
                for (auto m = range.first; m != range.second; ++m)
                    if (m->second == it->serial) {
                        model.erase(m);
                        break;
                    }
            }
            expect_matches(&root, model);
            if (HasFatalFailure())
                return;
        }
        while (!in_tree.empty()) {
            rb_erase(&in_tree.back()->node, &root);
            in_tree.pop_back();
        }
        EXPECT_EQ(root.rb_node, nullptr);
    }
}

TEST(RbTree, ReplaceNodeKeepsThePlace)
{
    struct rb_root root = RB_ROOT;
    std::vector<item> items(10);
    for (int i = 0; i < 10; ++i) {
        items[i].key = i;
        items[i].serial = i;
        insert(&root, &items[i]);
    }
    // The replacement keeps key 4, so the tree order still holds. rb_replace_node takes over the
    // old node's place and colour without rebalancing.
    item repl{{}, 4, 99};
    rb_replace_node(&items[4].node, &repl.node, &root);
    std::multimap<int, int> model;
    for (int i = 0; i < 10; ++i)
        model.emplace(i, i == 4 ? 99 : i);
    expect_matches(&root, model);
}

} // namespace
