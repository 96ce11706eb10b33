// The red-black tree against std::set, with a full invariant check.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "platform/rbtree.h"

namespace {

// The tree links Items through the embedded node and does not own them, so an Item must outlive
// its stay in the tree and keep its address.
struct Item {
    rb_node node;
    int key;
    int subtreeSize;  // kept by the augment hooks in the augment test
};

Item *itemOf(rb_node *n) { return rb_entry(n, Item, node); }

// Walks down by key and keeps the address of the link followed last, so that linking works alike
// for an empty root and for a child slot. A duplicate key returns false before anything is
// changed.
bool insertItem(rb_root *root, Item *item)
{
    rb_node **link = &root->rb_node;
    rb_node *parent = nullptr;
    while (*link != nullptr) {
        parent = *link;
        int k = itemOf(parent)->key;
        if (item->key < k) {
            link = &parent->rb_left;
        } else if (item->key > k) {
            link = &parent->rb_right;
        } else {
            return false;
        }
    }
    rb_link_node(&item->node, parent, link);
    rb_insert_color(&item->node, root);
    return true;
}

// Searches by key alone and does not use parent links or colours, so a misplaced key shows up as a
// wrong or null result.
Item *findItem(const rb_root *root, int key)
{
    rb_node *n = root->rb_node;
    while (n != nullptr) {
        int k = itemOf(n)->key;
        if (key < k) {
            n = n->rb_left;
        } else if (key > k) {
            n = n->rb_right;
        } else {
            return itemOf(n);
        }
    }
    return nullptr;
}

// Checks one subtree; returns its black height, or -1 after a failed check.
int checkSubtree(const rb_node *n, const rb_node *parent, const int *lo, const int *hi, int *count, int *height)
{
    // An absent child counts as one black, so a lone black node has black height 2.
    if (n == nullptr) {
        *height = 0;
        return 1;
    }
    EXPECT_EQ(rb_parent(n), parent) << "parent pointer of key " << itemOf(const_cast<rb_node *>(n))->key;
    int key = itemOf(const_cast<rb_node *>(n))->key;
    // The bounds come from all ancestors, not just the parent, so a key that is right for its
    // parent but in the wrong half of the tree is caught as well. Null means no bound on that
    // side.
    if (lo != nullptr) {
        EXPECT_GT(key, *lo);
    }
    if (hi != nullptr) {
        EXPECT_LT(key, *hi);
    }
    if (rb_is_red(n)) {
        EXPECT_TRUE(n->rb_left == nullptr || rb_is_black(n->rb_left)) << "red-red at " << key;
        EXPECT_TRUE(n->rb_right == nullptr || rb_is_black(n->rb_right)) << "red-red at " << key;
    }
    int lh = 0;
    int rh = 0;
    // The node's key becomes the upper bound on the left and the lower bound on the right.
    int lb = checkSubtree(n->rb_left, n, lo, &key, count, &lh);
    int rb = checkSubtree(n->rb_right, n, &key, hi, count, &rh);
    EXPECT_EQ(lb, rb) << "black heights differ below " << key;
    *height = std::max(lh, rh) + 1;
    ++*count;
    return lb + (rb_is_black(n) ? 1 : 0);
}

// Root black, no red-red, equal black heights, order, parent links; returns the height.
int checkTree(const rb_root *root, const std::set<int> &model)
{
    // The root is checked here because checkSubtree accepts a red node at the top.
    if (root->rb_node != nullptr) {
        EXPECT_TRUE(rb_is_black(root->rb_node));
        EXPECT_EQ(rb_parent(root->rb_node), nullptr);
    }
    int count = 0;
    int height = 0;
    checkSubtree(root->rb_node, nullptr, nullptr, nullptr, &count, &height);
    EXPECT_EQ(static_cast<size_t>(count), model.size());
    std::vector<int> walked;
    // Walking both ways tests rb_next and rb_prev separately against the model's sorted keys; the
    // backward walk must give the exact reverse.
    for (rb_node *n = rb_first(root); n != nullptr; n = rb_next(n)) {
        walked.push_back(itemOf(n)->key);
    }
    EXPECT_EQ(walked, std::vector<int>(model.begin(), model.end()));
    std::vector<int> back;
    for (rb_node *n = rb_last(root); n != nullptr; n = rb_prev(n)) {
        back.push_back(itemOf(n)->key);
    }
    EXPECT_EQ(back, std::vector<int>(model.rbegin(), model.rend()));
    return height;
}

// Each step toggles a random key: present keys are erased, absent ones inserted. The tree thus
// grows towards about half of the 5000 keys and then hovers there, exercising both operations at
// size.
TEST(RbTree, RandomInsertsAndErasesMatchStdSet)
{
    constexpr int kKeys = 5000;
    std::vector<std::unique_ptr<Item>> pool(kKeys);
    for (int i = 0; i < kKeys; ++i) {
        pool[i] = std::make_unique<Item>();
        pool[i]->key = i;
        // Marks the node as being in no tree; the erase branch below restores this state, which
        // rb_erase does not do itself.
        RB_CLEAR_NODE(&pool[i]->node);
    }
    rb_root root{nullptr};
    std::set<int> model;
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> pick(0, kKeys - 1);
    for (int step = 0; step < 100000; ++step) {
        int key = pick(rng);
        Item *item = pool[key].get();
        if (model.count(key) != 0) {
            ASSERT_EQ(findItem(&root, key), item);
            rb_erase(&item->node, &root);
            RB_CLEAR_NODE(&item->node);
            model.erase(key);
        } else {
            ASSERT_TRUE(insertItem(&root, item));
            model.insert(key);
        }
        // The full check visits the whole tree, so it runs only on every 10000th step and on the
        // last one.
        if (step % 10000 == 0 || step == 99999) {
            int height = checkTree(&root, model);
            // A red-black tree of n nodes is at most 2*log2(n+1) high; the small margin absorbs
            // floating-point rounding.
            EXPECT_LE(height, 2 * std::log2(model.size() + 1) + 1e-9);
            if (HasFailure()) {
                return;
            }
        }
    }
    // Drain the tree, checking it now and then on the way down.
    while (!model.empty()) {
        // Taking the smallest key each time empties the tree from one side, which forces repeated
        // rebalancing. The key is copied because the model's element is erased below.
        int key = *model.begin();
        rb_erase(&pool[key]->node, &root);
        model.erase(key);
        // Zero also passes this test, so the empty tree gets a check at the end.
        if (model.size() % 997 == 0) {
            checkTree(&root, model);
        }
    }
    EXPECT_EQ(root.rb_node, nullptr);
}

TEST(RbTree, EveryOperationKeepsInvariantsOnSmallTrees)
{
    // Full check after every single insert and erase, on many small shapes.
    std::mt19937 rng(7);
    // The generator is not reseeded between rounds, so the 200 rounds continue one repeatable
    // sequence instead of replaying the same steps. With 40 keys, trees often shrink to a few
    // nodes, where root and missing-sibling-child cases are frequent.
    for (int round = 0; round < 200; ++round) {
        std::vector<std::unique_ptr<Item>> pool(40);
        rb_root root{nullptr};
        std::set<int> model;
        for (int i = 0; i < 40; ++i) {
            pool[i] = std::make_unique<Item>();
            pool[i]->key = i;
        }
        for (int step = 0; step < 120; ++step) {
            int key = static_cast<int>(rng() % 40);
            if (model.count(key) != 0) {
                rb_erase(&pool[key]->node, &root);
                model.erase(key);
            } else {
                insertItem(&root, pool[key].get());
                model.insert(key);
            }
            checkTree(&root, model);
            // Stops at the first broken step and names it, since later steps would only repeat the
            // damage.
            if (HasFailure()) {
                FAIL() << "round " << round << " step " << step;
            }
        }
    }
}

TEST(RbTree, AscendingInsertsStayBalanced)
{
    // The vector may reallocate as it grows, but the Items are separate heap objects, so the
    // tree's pointers to them stay valid.
    std::vector<std::unique_ptr<Item>> pool;
    rb_root root{nullptr};
    std::set<int> model;
    for (int k = 1; k <= 1000; ++k) {
        pool.push_back(std::make_unique<Item>());
        pool.back()->key = k;
        ASSERT_TRUE(insertItem(&root, pool.back().get()));
        model.insert(k);
    }
    int height = checkTree(&root, model);
    // The bound is about 19.9, so at most 19 levels; without rebalancing, ascending keys would
    // form a chain of 1000.
    EXPECT_LE(height, 2 * std::log2(1001.0));
    Item dup{};
    dup.key = 500;
    // The refused item was never linked, so it can go out of scope without leaving a pointer in
    // the tree.
    EXPECT_FALSE(insertItem(&root, &dup));
}

TEST(RbTree, EmptyTreeAndEnds)
{
    rb_root root{nullptr};
    EXPECT_EQ(rb_first(&root), nullptr);
    EXPECT_EQ(rb_last(&root), nullptr);
    Item a{};
    a.key = 1;
    Item b{};
    b.key = 2;
    insertItem(&root, &a);
    insertItem(&root, &b);
    EXPECT_EQ(rb_next(&b.node), nullptr);
    EXPECT_EQ(rb_prev(&a.node), nullptr);
    EXPECT_EQ(rb_next(&a.node), &b.node);
    Item loose{};
    RB_CLEAR_NODE(&loose.node);
    // A cleared node is its own parent, which makes rb_next and rb_prev return null instead of
    // climbing.
    EXPECT_TRUE(RB_EMPTY_NODE(&loose.node));
    EXPECT_EQ(rb_next(&loose.node), nullptr);
    EXPECT_EQ(rb_prev(&loose.node), nullptr);
}

TEST(RbTree, EraseRootOfThreeNodes)
{
    Item items[3] = {};
    rb_root root{nullptr};
    std::set<int> model;
    for (int i = 0; i < 3; ++i) {
        items[i].key = i + 1;
        insertItem(&root, &items[i]);
        model.insert(i + 1);
    }
    Item *top = itemOf(root.rb_node);
    // Ascending inserts of 1, 2, 3 rotate 2 to the top with two red children. Erasing it moves 3
    // into its place with 2's black colour; since 3 was red before, no recolouring follows.
    EXPECT_EQ(top->key, 2);
    rb_erase(root.rb_node, &root);
    model.erase(2);
    checkTree(&root, model);
}

TEST(RbTree, ReplaceNodeKeepsColourAndChildren)
{
    Item items[7] = {};
    rb_root root{nullptr};
    std::set<int> model;
    for (int i = 0; i < 7; ++i) {
        items[i].key = (i + 1) * 10;
        insertItem(&root, &items[i]);
        model.insert((i + 1) * 10);
    }
    // The seven ascending keys give a black root 20, a red inner node 40 and leaves of both
    // colours, so replacement is tried in each of these positions.
    for (Item &victim : items) {
        Item repl{};
        repl.key = victim.key;
        rb_node *left = victim.node.rb_left;
        rb_node *right = victim.node.rb_right;
        int colour = rb_color(&victim.node);
        rb_node *parent = rb_parent(&victim.node);
        rb_replace_node(&victim.node, &repl.node, &root);
        EXPECT_EQ(repl.node.rb_left, left);
        EXPECT_EQ(repl.node.rb_right, right);
        EXPECT_EQ(rb_color(&repl.node), colour);
        EXPECT_EQ(rb_parent(&repl.node), parent);
        EXPECT_EQ(findItem(&root, victim.key), &repl);
        checkTree(&root, model);
        // The original goes back before repl leaves scope, otherwise the tree would keep a pointer
        // to a dead stack object.
        rb_replace_node(&repl.node, &victim.node, &root);
        checkTree(&root, model);
    }
}

// Augment hooks keep a subtree size in every node.
int sizeOf(rb_node *n) { return n != nullptr ? itemOf(n)->subtreeSize : 0; }
// Reads the children's stored sizes, so it gives the right sum only if they were updated first;
// the hooks call it in that order.
void recompute(rb_node *n, void *) { itemOf(n)->subtreeSize = 1 + sizeOf(n->rb_left) + sizeOf(n->rb_right); }

// Counts nodes through the links and compares with the stored sizes, so stale values cannot
// confirm each other.
int checkSizes(rb_node *n)
{
    if (n == nullptr) {
        return 0;
    }
    int s = 1 + checkSizes(n->rb_left) + checkSizes(n->rb_right);
    EXPECT_EQ(itemOf(n)->subtreeSize, s) << "key " << itemOf(n)->key;
    return s;
}

TEST(RbTree, AugmentHooksKeepSubtreeSizes)
{
    constexpr int kKeys = 300;
    std::vector<std::unique_ptr<Item>> pool(kKeys);
    rb_root root{nullptr};
    std::set<int> model;
    std::mt19937 rng(99);
    for (int i = 0; i < kKeys; ++i) {
        pool[i] = std::make_unique<Item>();
        pool[i]->key = i;
    }
    for (int step = 0; step < 3000; ++step) {
        int key = static_cast<int>(rng() % kKeys);
        Item *item = pool[key].get();
        if (model.count(key) != 0) {
            // The start node has to be found before the erase changes the links, and the sizes
            // recomputed after it, when the final shape is known.
            rb_node *deepest = rb_augment_erase_begin(&item->node);
            rb_erase(&item->node, &root);
            rb_augment_erase_end(deepest, recompute, nullptr);
            model.erase(key);
        } else {
            insertItem(&root, item);
            item->subtreeSize = 1;
            // Comes after insertItem, so the sizes are computed on the rebalanced shape.
            rb_augment_insert(&item->node, recompute, nullptr);
            model.insert(key);
        }
        EXPECT_EQ(checkSizes(root.rb_node), static_cast<int>(model.size()));
        if (HasFailure()) {
            FAIL() << "step " << step;
        }
    }
}

}  // namespace
