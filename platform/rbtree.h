// Intrusive red-black tree: the caller embeds an rb_node in its record, walks
// down from the root to find the place of a new record, links it there with
// rb_link_node and calls rb_insert_color to rebalance. The tree has no lock:
// its owner serialises every operation on one tree.
#ifndef VORN_PLATFORM_RBTREE_H
#define VORN_PLATFORM_RBTREE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Parent address and colour share one word: nodes are at least 4-byte aligned,
// so bit 0 is free for the colour (0 red, 1 black).
struct rb_node {
    unsigned long rb_parent_color;
    struct rb_node *rb_right;
    struct rb_node *rb_left;
} __attribute__((aligned(sizeof(long))));

struct rb_root {
    struct rb_node *rb_node;
};

#define RB_RED 0
#define RB_BLACK 1
#define RB_ROOT ((struct rb_root){NULL})

static inline struct rb_node *rb_parent(const struct rb_node *r)
{
    return (struct rb_node *)(r->rb_parent_color & ~3UL);
}
static inline int rb_color(const struct rb_node *r) { return (int)(r->rb_parent_color & 1UL); }
static inline int rb_is_red(const struct rb_node *r) { return !rb_color(r); }
static inline int rb_is_black(const struct rb_node *r) { return rb_color(r); }
static inline void rb_set_red(struct rb_node *r) { r->rb_parent_color &= ~1UL; }
static inline void rb_set_black(struct rb_node *r) { r->rb_parent_color |= 1UL; }
static inline void rb_set_parent(struct rb_node *rb, struct rb_node *p)
{
    rb->rb_parent_color = (rb->rb_parent_color & 3UL) | (unsigned long)p;
}
static inline void rb_set_color(struct rb_node *rb, int color)
{
    rb->rb_parent_color = (rb->rb_parent_color & ~1UL) | (unsigned long)color;
}

// A node whose parent is itself is not in any tree.
static inline int RB_EMPTY_ROOT(const struct rb_root *root) { return root->rb_node == NULL; }
static inline int RB_EMPTY_NODE(const struct rb_node *node) { return rb_parent(node) == node; }
static inline void RB_CLEAR_NODE(struct rb_node *node) { rb_set_parent(node, node); }

// Links node below parent at *link as a red leaf; rb_insert_color follows.
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **link)
{
    node->rb_parent_color = (unsigned long)parent;
    node->rb_left = node->rb_right = NULL;
    *link = node;
}

#define rb_entry(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);

typedef void (*rb_augment_f)(struct rb_node *node, void *data);
void rb_augment_insert(struct rb_node *node, rb_augment_f func, void *data);
struct rb_node *rb_augment_erase_begin(struct rb_node *node);
void rb_augment_erase_end(struct rb_node *node, rb_augment_f func, void *data);

struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);

// Puts newnode in victim's place without rebalancing; the keys must sort alike.
void rb_replace_node(struct rb_node *victim, struct rb_node *newnode, struct rb_root *root);

#ifdef __cplusplus
}
#endif

#endif
