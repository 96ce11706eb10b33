/*
 * Checks the list's walk order, its behaviour at the end, and that clearing hands out the elements
 * and leaves the list ready for use.
 */
#include "ballot/lib/paxos_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(PaxosList, WalkReturnsElementsInOrderAndStopsAtTheEnd)
{
    int a = 1;
    int b = 2;
    PAXOS_LIST_S *l = paxosListCreate();
    ASSERT_TRUE(paxosListIsEmpty(l));
    paxosListAppend(l, &a);
    paxosListAppend(l, &b);
    std::vector<int> seen;
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(l);
    while (paxosIteratorHasNext(it)) {
        seen.push_back(*static_cast<int *>(paxosIteratorNext(&it)));
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    // A step past the end must return null and leave the cursor where it was.
    PAXOS_LIST_ITERATOR_S *last = it;
    EXPECT_EQ(paxosIteratorNext(&it), nullptr);
    EXPECT_EQ(it, last);
    paxosListDestroy(l, nullptr);
}

TEST(PaxosList, ClearHandsEveryElementOutAndLeavesAUsableList)
{
    // Static because the release function is a plain pointer, so its lambda can capture nothing.
    static std::vector<int> freed;
    int v[3] = {4, 5, 6};
    PAXOS_LIST_S *l = paxosListCreate();
    for (int &x : v) {
        paxosListAppend(l, &x);
    }
    paxosListClear(l, [](paxos_elem_t e) { freed.push_back(*static_cast<int *>(e)); });
    EXPECT_EQ(freed, (std::vector<int>{4, 5, 6}));
    EXPECT_TRUE(paxosListIsEmpty(l));
    EXPECT_EQ(l->iterator, nullptr);
    // Appending again shows that clear moved the tail back to the dummy.
    paxosListAppend(l, &v[0]);
    EXPECT_FALSE(paxosListIsEmpty(l));
    paxosListDestroy(l, nullptr);
    EXPECT_TRUE(paxosListIsEmpty(nullptr));
    paxosListDestroy(nullptr, nullptr);
}

}  // namespace
