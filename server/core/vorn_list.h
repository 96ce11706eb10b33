// The intrusive circular doubly linked list embedded in the server's records.
// Each list is guarded by the lock of the record that owns it.
#ifndef VORN_SERVER_CORE_VORN_LIST_H
#define VORN_SERVER_CORE_VORN_LIST_H

#include <stddef.h>

// Serves both as the list's head and as the link inside a record. An empty head points at itself,
// so insertion and removal need no null checks.
struct list_head {
    struct list_head *next;
    struct list_head *prev;
};

// Distinct non-null markers for the links of a removed entry.
#define VORN_LIST_POISON1 ((struct list_head *)0x100100)
#define VORN_LIST_POISON2 ((struct list_head *)0x200200)

inline void INIT_LIST_HEAD(struct list_head *head)
{
    head->next = head;
    head->prev = head;
}

// prev and next must be neighbours, or both be the head of an empty list.
inline void __list_add(struct list_head *newNode, struct list_head *prev, struct list_head *next)
{
    next->prev = newNode;
    newNode->next = next;
    newNode->prev = prev;
    prev->next = newNode;
}

inline void list_add(struct list_head *newNode, struct list_head *head) { __list_add(newNode, head, head->next); }

inline void list_add_tail(struct list_head *newNode, struct list_head *head)
{
    __list_add(newNode, head->prev, head);
}

inline void __list_del(struct list_head *prev, struct list_head *next)
{
    next->prev = prev;
    prev->next = next;
}

// The entry must be linked: a second removal would write through the markers. Its record is not
// freed.
inline void list_del(struct list_head *entry)
{
    __list_del(entry->prev, entry->next);
    entry->next = VORN_LIST_POISON1;
    entry->prev = VORN_LIST_POISON2;
}

inline bool list_empty(const struct list_head *head) { return head->next == head; }

// Steps back from the embedded link to its record; ptr must not be the bare list head.
#define list_entry(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

#endif
