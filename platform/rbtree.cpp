// Red-black tree rebalancing, walking and augment hooks.
#include "platform/rbtree.h"

namespace {

// Lifts node's right child into node's place and makes node its left child, leaving the in-order
// sequence unchanged. node->rb_right must not be null. Colours stay with their nodes, because
// rb_set_parent keeps the low bits, so callers recolour separately.
void rotateLeft(rb_node *node, rb_root *root)
{
    rb_node *right = node->rb_right;
    rb_node *parent = rb_parent(node);

    // The subtree that changes sides holds keys between the two nodes. With 10 above 20 and 15 on
    // the left of 20, 15 becomes the right child of 10.
    node->rb_right = right->rb_left;
    if (node->rb_right != nullptr) {
        rb_set_parent(right->rb_left, node);
    }
    right->rb_left = node;
    rb_set_parent(right, parent);
    if (parent != nullptr) {
        if (node == parent->rb_left) {
            parent->rb_left = right;
        } else {
            parent->rb_right = right;
        }
    } else {
        root->rb_node = right;
    }
    rb_set_parent(node, right);
}

// Mirror image of rotateLeft: node->rb_left must not be null and takes node's place.
void rotateRight(rb_node *node, rb_root *root)
{
    rb_node *left = node->rb_left;
    rb_node *parent = rb_parent(node);

    node->rb_left = left->rb_right;
    if (node->rb_left != nullptr) {
        rb_set_parent(left->rb_right, node);
    }
    left->rb_right = node;
    rb_set_parent(left, parent);
    if (parent != nullptr) {
        if (node == parent->rb_right) {
            parent->rb_right = left;
        } else {
            parent->rb_left = left;
        }
    } else {
        root->rb_node = left;
    }
    rb_set_parent(node, left);
}

// A missing child counts as black; the null test comes first because rb_is_black reads the node.
bool isBlack(const rb_node *n) { return n == nullptr || rb_is_black(n); }

// Restores the black height after a black node left the tree; node (maybe null)
// is the child that took its place under parent.
void eraseColor(rb_node *node, rb_node *parent, rb_root *root)
{
    // Paths through node are one black short. A red node ends the loop and is blackened below,
    // which supplies the missing one; at the root all paths are equally short, so nothing is left
    // to balance. Once the last node is gone, node and root->rb_node are both null and the loop
    // does not run.
    while (isBlack(node) && node != root->rb_node) {
        if (parent->rb_left == node) {
            // The sibling cannot be null, since its side holds at least one black node more than
            // node's side.
            rb_node *other = parent->rb_right;
            // A red sibling has black children. Rotating it up gives node a black sibling, which
            // the cases below require, and leaves parent red.
            if (rb_is_red(other)) {
                rb_set_black(other);
                rb_set_red(parent);
                rotateLeft(parent, root);
                other = parent->rb_right;
            }
            // Reddening the sibling takes one black from its side too, so the shortage now belongs
            // to the whole subtree and moves up to parent. If parent is red, the loop ends and
            // parent turns black.
            if (isBlack(other->rb_left) && isBlack(other->rb_right)) {
                rb_set_red(other);
                node = parent;
                parent = rb_parent(node);
            } else {
                // The last rotation needs a red child on the far side. If only the near child is
                // red, it is rotated up to become the black sibling, with the former sibling as
                // its red far child.
                if (isBlack(other->rb_right)) {
                    rb_set_black(other->rb_left);
                    rb_set_red(other);
                    rotateRight(other, root);
                    other = parent->rb_right;
                }
                // The sibling takes over parent's colour and place, parent goes down as an extra
                // black on the short side, and the far child turns black to make up for the
                // sibling. Nothing above sees a difference, so the repair ends here.
                rb_set_color(other, rb_color(parent));
                rb_set_black(parent);
                rb_set_black(other->rb_right);
                rotateLeft(parent, root);
                node = root->rb_node;
                break;
            }
        } else {
            // Mirror image of the branch above, with left and right exchanged.
            rb_node *other = parent->rb_left;
            if (rb_is_red(other)) {
                rb_set_black(other);
                rb_set_red(parent);
                rotateRight(parent, root);
                other = parent->rb_left;
            }
            if (isBlack(other->rb_left) && isBlack(other->rb_right)) {
                rb_set_red(other);
                node = parent;
                parent = rb_parent(node);
            } else {
                if (isBlack(other->rb_left)) {
                    rb_set_black(other->rb_right);
                    rb_set_red(other);
                    rotateLeft(other, root);
                    other = parent->rb_left;
                }
                rb_set_color(other, rb_color(parent));
                rb_set_black(parent);
                rb_set_black(other->rb_left);
                rotateRight(parent, root);
                node = root->rb_node;
                break;
            }
        }
    }
    if (node != nullptr) {
        rb_set_black(node);
    }
}

// Calls func on node, then on every ancestor and on the sibling of the path
// at each level, so that subtree values can be recomputed bottom-up.
void augmentPath(rb_node *node, rb_augment_f func, void *data)
{
    // Both children are handled before their parent, because func may read their values. The
    // sibling is included since a rotation can move a changed node off the direct path.
    for (;;) {
        func(node, data);
        rb_node *parent = rb_parent(node);
        if (parent == nullptr) {
            return;
        }
        rb_node *sibling = (node == parent->rb_left) ? parent->rb_right : parent->rb_left;
        if (sibling != nullptr) {
            func(sibling, data);
        }
        node = parent;
    }
}

}  // namespace

extern "C" {

// Expects node to be freshly linked as a red leaf. That leaves black heights intact, so the one
// rule to repair is a red node under a red parent.
void rb_insert_color(rb_node *node, rb_root *root)
{
    rb_node *parent;
    while ((parent = rb_parent(node)) != nullptr && rb_is_red(parent)) {
        // The grandparent exists: a red parent is not the root, which is black between operations.
        rb_node *gparent = rb_parent(parent);
        if (parent == gparent->rb_left) {
            rb_node *uncle = gparent->rb_right;
            // With a red uncle, recolouring is enough: the grandparent passes its black down to
            // both children. It is now red itself and may clash with its own parent, so the loop
            // goes on from there.
            if (uncle != nullptr && rb_is_red(uncle)) {
                rb_set_black(uncle);
                rb_set_black(parent);
                rb_set_red(gparent);
                node = gparent;
                continue;
            }
            // An inner grandchild is first rotated outwards, and the two pointers are swapped so
            // that parent is again the upper node.
            if (parent->rb_right == node) {
                rotateLeft(parent, root);
                rb_node *tmp = parent;
                parent = node;
                node = tmp;
            }
            // Inserting 1, 2, 3 gets here with node 3: 2 turns black, 1 turns red, and the
            // rotation puts 2 on top. The subtree's top is black, so the loop ends.
            rb_set_black(parent);
            rb_set_red(gparent);
            rotateRight(gparent, root);
        } else {
            rb_node *uncle = gparent->rb_left;
            if (uncle != nullptr && rb_is_red(uncle)) {
                rb_set_black(uncle);
                rb_set_black(parent);
                rb_set_red(gparent);
                node = gparent;
                continue;
            }
            if (parent->rb_left == node) {
                rotateRight(parent, root);
                rb_node *tmp = parent;
                parent = node;
                node = tmp;
            }
            rb_set_black(parent);
            rb_set_red(gparent);
            rotateLeft(gparent, root);
        }
    }
    // Covers the first node of a tree and a root reddened by recolouring; it adds one black to all
    // paths alike.
    rb_set_black(root->rb_node);
}

// Unlinks node but leaves its own fields as they were, so the caller runs RB_CLEAR_NODE if
// RB_EMPTY_NODE is to hold afterwards.
void rb_erase(rb_node *node, rb_root *root)
{
    rb_node *child;
    rb_node *parent;
    int color;

    if (node->rb_left == nullptr) {
        child = node->rb_right;
    } else if (node->rb_right == nullptr) {
        child = node->rb_left;
    } else {
        // Two children: the in-order successor takes the node's place.
        rb_node *old = node;
        node = node->rb_right;
        while (node->rb_left != nullptr) {
            node = node->rb_left;
        }
        rb_node *oldParent = rb_parent(old);
        if (oldParent != nullptr) {
            if (oldParent->rb_left == old) {
                oldParent->rb_left = node;
            } else {
                oldParent->rb_right = node;
            }
        } else {
            root->rb_node = node;
        }
        child = node->rb_right;
        parent = rb_parent(node);
        // The successor's colour is what vanishes from its old position, so it is saved before the
        // successor takes on old's colour.
        color = rb_color(node);
        // When the successor is old's direct right child, it keeps its right subtree, and it is
        // itself the parent where the repair starts.
        if (parent == old) {
            parent = node;
        } else {
            if (child != nullptr) {
                rb_set_parent(child, parent);
            }
            parent->rb_left = child;
            node->rb_right = old->rb_right;
            rb_set_parent(old->rb_right, node);
        }
        node->rb_parent_color = old->rb_parent_color;
        node->rb_left = old->rb_left;
        rb_set_parent(old->rb_left, node);
        if (color == RB_BLACK) {
            eraseColor(child, parent, root);
        }
        return;
    }

    parent = rb_parent(node);
    color = rb_color(node);
    if (child != nullptr) {
        rb_set_parent(child, parent);
    }
    if (parent != nullptr) {
        if (parent->rb_left == node) {
            parent->rb_left = child;
        } else {
            parent->rb_right = child;
        }
    } else {
        root->rb_node = child;
    }
    // Losing a red node changes no black height, so only a black one needs repair.
    if (color == RB_BLACK) {
        eraseColor(child, parent, root);
    }
}

void rb_augment_insert(rb_node *node, rb_augment_f func, void *data)
{
    // Runs after rb_insert_color, which may have rotated node above others; starting at a child
    // brings those lowered nodes up to date first.
    if (node->rb_left != nullptr) {
        node = node->rb_left;
    } else if (node->rb_right != nullptr) {
        node = node->rb_right;
    }
    augmentPath(node, func, data);
}

// Must run before rb_erase, while the links are intact. It picks the deepest node whose subtree
// the removal changes, or null when node is the only one.
rb_node *rb_augment_erase_begin(rb_node *node)
{
    rb_node *deepest;
    if (node->rb_right == nullptr && node->rb_left == nullptr) {
        deepest = rb_parent(node);
    } else if (node->rb_right == nullptr) {
        deepest = node->rb_left;
    } else if (node->rb_left == nullptr) {
        deepest = node->rb_right;
    } else {
        // The successor leaves its position, so the change starts at its right child or else at
        // its parent. If that parent is node, the successor itself is the start, as it moves into
        // node's place.
        deepest = rb_next(node);
        if (deepest->rb_right != nullptr) {
            deepest = deepest->rb_right;
        } else if (rb_parent(deepest) != node) {
            deepest = rb_parent(deepest);
        }
    }
    return deepest;
}

void rb_augment_erase_end(rb_node *node, rb_augment_f func, void *data)
{
    if (node != nullptr) {
        augmentPath(node, func, data);
    }
}

rb_node *rb_first(const rb_root *root)
{
    rb_node *n = root->rb_node;
    if (n == nullptr) {
        return nullptr;
    }
    while (n->rb_left != nullptr) {
        n = n->rb_left;
    }
    return n;
}

rb_node *rb_last(const rb_root *root)
{
    rb_node *n = root->rb_node;
    if (n == nullptr) {
        return nullptr;
    }
    while (n->rb_right != nullptr) {
        n = n->rb_right;
    }
    return n;
}

rb_node *rb_next(const rb_node *node)
{
    if (RB_EMPTY_NODE(node)) {
        return nullptr;
    }
    if (node->rb_right != nullptr) {
        node = node->rb_right;
        while (node->rb_left != nullptr) {
            node = node->rb_left;
        }
        return const_cast<rb_node *>(node);
    }
    rb_node *parent;
    // Climbs while coming from a right child; the first ancestor reached from its left is next in
    // order. From the last node this ends at null.
    while ((parent = rb_parent(node)) != nullptr && node == parent->rb_right) {
        node = parent;
    }
    return parent;
}

// Mirror image of rb_next: the rightmost node on the left, or else the first ancestor reached from
// its right.
rb_node *rb_prev(const rb_node *node)
{
    if (RB_EMPTY_NODE(node)) {
        return nullptr;
    }
    if (node->rb_left != nullptr) {
        node = node->rb_left;
        while (node->rb_right != nullptr) {
            node = node->rb_right;
        }
        return const_cast<rb_node *>(node);
    }
    rb_node *parent;
    while ((parent = rb_parent(node)) != nullptr && node == parent->rb_left) {
        node = parent;
    }
    return parent;
}

void rb_replace_node(rb_node *victim, rb_node *newnode, rb_root *root)
{
    rb_node *parent = rb_parent(victim);
    if (parent != nullptr) {
        if (victim == parent->rb_left) {
            parent->rb_left = newnode;
        } else {
            parent->rb_right = newnode;
        }
    } else {
        root->rb_node = newnode;
    }
    // The children must point to newnode before it becomes reachable as their parent; the final
    // copy brings over links and colour and leaves victim's own fields unchanged.
    if (victim->rb_left != nullptr) {
        rb_set_parent(victim->rb_left, newnode);
    }
    if (victim->rb_right != nullptr) {
        rb_set_parent(victim->rb_right, newnode);
    }
    *newnode = *victim;
}

}  // extern "C"
