// Unsynchronised singly linked list of untyped pointers with a cursor. The list
// never owns what it holds: whoever empties it passes a release function.
#ifndef VORN_BALLOT_PAXOS_LIST_H
#define VORN_BALLOT_PAXOS_LIST_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *paxos_elem_t;

typedef struct PAXOS_CHAIN_NODE_S {
    paxos_elem_t data;
    struct PAXOS_CHAIN_NODE_S *next;
} PAXOS_CHAIN_NODE_S;

typedef PAXOS_CHAIN_NODE_S PAXOS_LIST_ITERATOR_S;

typedef struct PAXOS_LIST_S {
    PAXOS_CHAIN_NODE_S *head;      // dummy node holding no element
    PAXOS_LIST_ITERATOR_S *iterator;
    PAXOS_CHAIN_NODE_S *tail;      // last node; the dummy when empty
} PAXOS_LIST_S;

#define PAXOS_LIST_ERROR_MALLOC 101

PAXOS_LIST_S *paxosListCreate(void);
int32_t paxosListAppend(PAXOS_LIST_S *lp, paxos_elem_t data);
bool paxosListIsEmpty(PAXOS_LIST_S *lp);
void paxosListClear(PAXOS_LIST_S *lp, void (*freeCallback)(paxos_elem_t));
void paxosListDestroy(PAXOS_LIST_S *lp, void (*freeCallback)(paxos_elem_t));
PAXOS_LIST_ITERATOR_S *paxosListIterator(PAXOS_LIST_S *lp);
bool paxosIteratorHasNext(PAXOS_LIST_ITERATOR_S *iterator);
paxos_elem_t paxosIteratorNext(PAXOS_LIST_ITERATOR_S **iterator);

#ifdef __cplusplus
}
#endif

#endif
