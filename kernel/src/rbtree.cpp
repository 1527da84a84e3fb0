// Red-black trees. The caller links a new node where its search ended; rb_insert_color and
// rb_erase restore the colour rules (no red node with a red child, the same number of black
// nodes on every path) by recolouring and rotating.
#include <utility>

#include <linux/rbtree.h>

namespace
{

// An empty child counts as black, so leaves need no nodes.
bool is_black(const rb_node *n)
{
    return !n || rb_is_black(n);
}
bool is_red(const rb_node *n)
{
    return n && rb_is_red(n);
}

// Makes repl the child of parent where old was (or the root).
void replace_child(rb_node *old, rb_node *repl, rb_node *parent, rb_root *root)
{
    // A null parent means old was the root.
    if (!parent)
        root->rb_node = repl;
    else if (parent->rb_left == old)
        parent->rb_left = repl;
    else
        parent->rb_right = repl;
}

// Lifts x's right child (left: true) or left child into x's place; x becomes its child.
void rotate(rb_node *x, rb_root *root, bool left)
{
    // References to x's child on the rotation side and to y's child facing x, so that one body
    // serves both directions.
    rb_node *&outer = left ? x->rb_right : x->rb_left;
    rb_node *y = outer;
    rb_node *&inner = left ? y->rb_left : y->rb_right;
    rb_node *parent = rb_parent(x);
    // y's inner subtree moves across to x, into the place y had.
    outer = inner;
    if (outer)
        rb_set_parent(outer, x);
    inner = x;
    rb_set_parent(y, parent);
    replace_child(x, y, parent, root);
    rb_set_parent(x, y);
}

void rotate_left(rb_node *x, rb_root *root)
{
    rotate(x, root, true);
}
void rotate_right(rb_node *x, rb_root *root)
{
    rotate(x, root, false);
}

// x (possibly empty) below parent lacks one black node on its paths.
void erase_fixup(rb_node *x, rb_node *parent, rb_root *root)
{
    // Stops when x is red, since blackening it below restores the count, or when x is the root,
    // where one black fewer on every path breaks no rule.
    while (is_black(x) && x != root->rb_node) {
        bool left = parent->rb_left == x;
        rb_node *w = left ? parent->rb_right : parent->rb_left;
        auto rotate_toward_x = left ? rotate_left : rotate_right;
        auto rotate_away = left ? rotate_right : rotate_left;
        // A red sibling is rotated up so that x gets a black sibling; parent stays x's parent and
        // is now red.
        if (is_red(w)) {
            rb_set_black(w);
            rb_set_red(parent);
            rotate_toward_x(parent, root);
            w = left ? parent->rb_right : parent->rb_left;
        }
        rb_node *near = left ? w->rb_left : w->rb_right;
        rb_node *far = left ? w->rb_right : w->rb_left;
        // With both of w's children black, reddening w takes one black off w's side as well, so
        // the shortage moves up to parent.
        if (is_black(near) && is_black(far)) {
            rb_set_red(w);
            x = parent;
            parent = rb_parent(x);
            continue;
        }
        // When only the near child is red, a rotation at w makes it the sibling, now with a red
        // far child, which is the case below.
        if (is_black(far)) {
            rb_set_black(near);
            rb_set_red(w);
            rotate_away(w, root);
            w = left ? parent->rb_right : parent->rb_left;
            far = left ? w->rb_right : w->rb_left;
        }
        // w takes parent's colour and place; parent and far turn black, which adds the missing
        // black on x's side and keeps the count on w's side.
        rb_set_color(w, static_cast<int>(rb_color(parent)));
        rb_set_black(parent);
        rb_set_black(far);
        rotate_toward_x(parent, root);
        x = root->rb_node;
        break;
    }
    // x is red or the root: blackening it restores the count or keeps the root black.
    if (x)
        rb_set_black(x);
}

rb_node *leftmost(rb_node *n)
{
    while (n->rb_left)
        n = n->rb_left;
    return n;
}

rb_node *rightmost(rb_node *n)
{
    while (n->rb_right)
        n = n->rb_right;
    return n;
}

} // namespace

KAPI void rb_insert_color(struct rb_node *node, struct rb_root *root)
{
    rb_node *parent;
    // Runs while node and its parent are both red; a red parent always has a grandparent.
    while ((parent = rb_parent(node)) && rb_is_red(parent)) {
        rb_node *grand = rb_parent(parent); // a red node is never the root
        bool left = parent == grand->rb_left;
        rb_node *uncle = left ? grand->rb_right : grand->rb_left;
        // With a red uncle, black parent and uncle and a red grand keep every black count, and any
        // red-red conflict moves two levels up to grand.
        if (is_red(uncle)) {
            rb_set_black(parent);
            rb_set_black(uncle);
            rb_set_red(grand);
            node = grand;
            continue;
        }
        // An inner grandchild is first rotated to the outer side, after which node and parent swap
        // roles.
        if (node == (left ? parent->rb_right : parent->rb_left)) {
            (left ? rotate_left : rotate_right)(parent, root);
            std::swap(node, parent);
        }
        // Rotating at grand lifts the now black parent above the red grand; the loop then ends
        // because the parent is black.
        rb_set_black(parent);
        rb_set_red(grand);
        (left ? rotate_right : rotate_left)(grand, root);
    }
    // The red-uncle case may have turned the root red.
    rb_set_black(root->rb_node);
}

KAPI void rb_erase(struct rb_node *node, struct rb_root *root)
{
    rb_node *child;
    rb_node *parent;
    unsigned long color;
    // With two children, the in-order successor is unlinked from its spot and put in node's place,
    // so the fixup concerns the successor's old position, not node's.
    if (node->rb_left && node->rb_right) {
        // The successor, which has no left child, takes node's place and colour.
        rb_node *succ = leftmost(node->rb_right);
        child = succ->rb_right;
        parent = rb_parent(succ);
        color = rb_color(succ);
        // When the successor is node's right child, it keeps its right subtree, and child's parent
        // stays succ.
        if (parent == node) {
            parent = succ;
        } else {
            if (child)
                rb_set_parent(child, parent);
            parent->rb_left = child;
            succ->rb_right = node->rb_right;
            rb_set_parent(node->rb_right, succ);
        }
        succ->rb_left = node->rb_left;
        rb_set_parent(node->rb_left, succ);
        replace_child(node, succ, rb_parent(node), root);
        // Copying node's parent-and-colour word gives succ node's colour too, so the colour
        // removed from the tree is succ's old one, held in color.
        succ->rb_parent_color = node->rb_parent_color;
    } else {
        child = node->rb_left ? node->rb_left : node->rb_right;
        parent = rb_parent(node);
        color = rb_color(node);
        if (child)
            rb_set_parent(child, parent);
        replace_child(node, child, parent, root);
    }
    // Removing a red node changes no black count; removing a black one leaves child's paths one
    // black short.
    if (color == RB_BLACK)
        erase_fixup(child, parent, root);
}

KAPI struct rb_node *rb_first(const struct rb_root *root)
{
    return root->rb_node ? leftmost(root->rb_node) : nullptr;
}

KAPI struct rb_node *rb_last(const struct rb_root *root)
{
    return root->rb_node ? rightmost(root->rb_node) : nullptr;
}

// Without a right subtree, the successor is the first ancestor reached from a left child; after
// the last node, this is null.
KAPI struct rb_node *rb_next(const struct rb_node *node)
{
    if (node->rb_right)
        return leftmost(node->rb_right);
    rb_node *parent;
    while ((parent = rb_parent(node)) && node == parent->rb_right)
        node = parent;
    return parent;
}

KAPI struct rb_node *rb_prev(const struct rb_node *node)
{
    if (node->rb_left)
        return rightmost(node->rb_left);
    rb_node *parent;
    while ((parent = rb_parent(node)) && node == parent->rb_left)
        node = parent;
    return parent;
}

// Takes over victim's place without rebalancing or comparing, so the tree stays ordered only if
// replacement sorts where victim did; the final copy gives it victim's parent, colour and
// children.
KAPI void rb_replace_node(struct rb_node *victim, struct rb_node *replacement, struct rb_root *root)
{
    rb_node *parent = rb_parent(victim);
    replace_child(victim, replacement, parent, root);
    if (victim->rb_left)
        rb_set_parent(victim->rb_left, replacement);
    if (victim->rb_right)
        rb_set_parent(victim->rb_right, replacement);
    *replacement = *victim;
}
