/*
 * Checks MiniList_IsEmpty and MiniList_FindNodeByIdx on caller-owned nodes linked with
 * MiniList_AddTail. Indexes count from the head. Negative or too-large indexes, and a null list,
 * give null, and a null list counts as empty.
 */
#include "utilities/MiniListExtras.h"

#include <gtest/gtest.h>

namespace {

TEST(MiniListExtras, FindByIndexAndEmptiness) {
  MiniList list;
  MiniList_Init(&list);
  MiniListNode nodes[3] = {};
  EXPECT_EQ(MiniList_IsEmpty(&list), 1);
  EXPECT_EQ(MiniList_FindNodeByIdx(&list, 0), nullptr);

  MiniList_AddTail(&list, &nodes[0]);
  MiniList_AddTail(&list, &nodes[1]);
  EXPECT_EQ(MiniList_IsEmpty(&list), 0);
  struct Case {
    int index;
    void *expect;
  };
  const Case cases[] = {{0, &nodes[0]}, {1, &nodes[1]}, {2, nullptr}, {-1, nullptr}, {1000, nullptr}};
  for (const Case &c : cases) EXPECT_EQ(MiniList_FindNodeByIdx(&list, c.index), c.expect) << c.index;

  // Once the head is removed, the next node becomes index 0.
  MiniList_RemoveHead(&list);
  EXPECT_EQ(MiniList_FindNodeByIdx(&list, 0), &nodes[1]);
  MiniList_RemoveHead(&list);
  EXPECT_EQ(MiniList_IsEmpty(&list), 1);
  EXPECT_EQ(MiniList_IsEmpty(nullptr), 1);
  EXPECT_EQ(MiniList_FindNodeByIdx(nullptr, 0), nullptr);
}

}  // namespace
