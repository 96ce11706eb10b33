/*
 * A singly linked list that starts with a dummy node, so appending needs no special case for an
 * empty list. Elements are added at the tail and walked from the head with a cursor that rests on
 * the node returned last. Clearing passes each element to the caller's release function and frees
 * the nodes, while destroying also frees the dummy and the list.
 */
#include "ballot/lib/paxos_list.h"

#include <cstdlib>

extern "C" PAXOS_LIST_S *paxosListCreate(void)
{
    auto *lp = static_cast<PAXOS_LIST_S *>(calloc(1, sizeof(PAXOS_LIST_S)));
    if (lp == nullptr) {
        return nullptr;
    }
    auto *dummy = static_cast<PAXOS_CHAIN_NODE_S *>(calloc(1, sizeof(PAXOS_CHAIN_NODE_S)));
    if (dummy == nullptr) {
        free(lp);
        return nullptr;
    }
    lp->head = dummy;
    lp->tail = dummy;
    return lp;
}

extern "C" int32_t paxosListAppend(PAXOS_LIST_S *lp, paxos_elem_t data)
{
    if (lp == nullptr) {
        // A null list gives the same code as a failed allocation.
        return PAXOS_LIST_ERROR_MALLOC;
    }
    auto *node = static_cast<PAXOS_CHAIN_NODE_S *>(calloc(1, sizeof(PAXOS_CHAIN_NODE_S)));
    if (node == nullptr) {
        return PAXOS_LIST_ERROR_MALLOC;
    }
    node->data = data;
    lp->tail->next = node;
    lp->tail = node;
    return 0;
}

extern "C" bool paxosListIsEmpty(PAXOS_LIST_S *lp)
{
    return lp == nullptr || lp->head == lp->tail;
}

extern "C" void paxosListClear(PAXOS_LIST_S *lp, void (*freeCallback)(paxos_elem_t))
{
    if (lp == nullptr) {
        return;
    }
    PAXOS_CHAIN_NODE_S *node = lp->head->next;
    while (node != nullptr) {
        // Read before the node is freed below.
        PAXOS_CHAIN_NODE_S *next = node->next;
        if (freeCallback != nullptr) {
            freeCallback(node->data);
        }
        free(node);
        node = next;
    }
    lp->head->next = nullptr;
    lp->tail = lp->head;
    // The cursor may point at a node just freed.
    lp->iterator = nullptr;
}

extern "C" void paxosListDestroy(PAXOS_LIST_S *lp, void (*freeCallback)(paxos_elem_t))
{
    if (lp == nullptr) {
        return;
    }
    paxosListClear(lp, freeCallback);
    free(lp->head);
    free(lp);
}

extern "C" PAXOS_LIST_ITERATOR_S *paxosListIterator(PAXOS_LIST_S *lp)
{
    if (lp == nullptr) {
        return nullptr;
    }
    // Starts on the dummy, so the first paxosIteratorNext yields the first element.
    lp->iterator = lp->head;
    return lp->iterator;
}

extern "C" bool paxosIteratorHasNext(PAXOS_LIST_ITERATOR_S *iterator)
{
    return iterator != nullptr && iterator->next != nullptr;
}

extern "C" paxos_elem_t paxosIteratorNext(PAXOS_LIST_ITERATOR_S **iterator)
{
    // At the end the cursor stays on the last node. A stored null also returns null, so
    // paxosIteratorHasNext tells the two apart.
    if (iterator == nullptr || *iterator == nullptr || (*iterator)->next == nullptr) {
        return nullptr;
    }
    *iterator = (*iterator)->next;
    return (*iterator)->data;
}
