/*
 * Checks the intrusive singly linked MiniList. Each item embeds a MiniListNode as its first
 * member, so the node, the item and the void pointers the list hands back share one address. walk
 * rechecks the invariants after every step: the count matches the nodes reached, the tail is the
 * last node, and its next is null. The fixture reuses five items A to E with ids 100 to 104, and
 * only the FreeAll test takes its nodes from the heap.
 */
#include "list/MiniList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Item {
  MiniListNode node;
  char name;
};

// Walks the list from the head and checks the invariants the owners rely on.
std::string walk(MiniList *list) {
  std::string out;
  MiniListNode *last = nullptr;
  for (void *n = MiniList_GetHead(list); n; n = MiniList_GetNext(list, n)) {
    out += static_cast<Item *>(n)->name;
    last = static_cast<MiniListNode *>(n);
  }
  EXPECT_EQ(MiniList_GetCount(list), int(out.size()));
  EXPECT_EQ(list->tail, last);
  if (last) {
    EXPECT_EQ(last->next, nullptr);
  }
  return out;
}

class MiniListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MiniList_Init(&list);
    for (int i = 0; i < 5; ++i) {
      // A bogus next pointer is planted so that AddTail must clear it; otherwise walk would follow
      // it past the tail.
      items[i].node.next = reinterpret_cast<MiniListNode *>(0x1);  // stale link must be cleared
      items[i].node.id = 100 + i;
      items[i].name = char('A' + i);
    }
  }
  void add(const std::string &names) {
    for (char c : names) MiniList_AddTail(&list, &items[c - 'A']);
  }
  MiniList list;
  Item items[5];
};

TEST_F(MiniListTest, FifoOrderThenEmpty) {
  add("ABC");
  EXPECT_EQ(walk(&list), "ABC");
  for (char expect : std::string("ABC")) EXPECT_EQ(static_cast<Item *>(MiniList_RemoveHead(&list))->name, expect);
  EXPECT_EQ(MiniList_RemoveHead(&list), nullptr);
  EXPECT_EQ(MiniList_GetCount(&list), 0);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  // An emptied list takes new nodes again.
  add("D");
  EXPECT_EQ(walk(&list), "D");
}

TEST_F(MiniListTest, RemoveNodeKeepsLinksAndTail) {
  struct Case {
    const char *start;
    char remove;
    const char *left;
    char following;  // 0: none
  };
  const Case cases[] = {
      {"ABC", 'A', "BC", 'B'}, {"ABC", 'B', "AC", 'C'}, {"ABC", 'C', "AB", 0},
      {"A", 'A', "", 0},       {"AB", 'D', "AB", 0},  // not in the list: untouched
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.start) + " remove " + c.remove);
    // SetUp runs again for each case, so the list and items are reset before the case builds its
    // own list.
    SetUp();
    add(c.start);
    // The call returns the node after the removed one, or null when it was the tail or was never
    // linked.
    void *next = MiniList_RemoveNode(&list, &items[c.remove - 'A']);
    EXPECT_EQ(walk(&list), c.left);
    if (c.following)
      EXPECT_EQ(next, &items[c.following - 'A']);
    else
      EXPECT_EQ(next, nullptr);
    // Appending afterwards links after the (new) tail.
    add("E");
    EXPECT_EQ(walk(&list), std::string(c.left) + "E");
  }
}

TEST_F(MiniListTest, FindByIdReturnsNodeNearestHead) {
  // D now shares B's id 101, and the search must return B, the one nearer the head.
  items[3].node.id = items[1].node.id;
  add("ABCD");
  EXPECT_EQ(MiniList_FindNodeByID(&list, 101), &items[1]);
  EXPECT_EQ(MiniList_FindNodeByID(&list, 100), &items[0]);
  EXPECT_EQ(MiniList_FindNodeByID(&list, 999), nullptr);
}

// This is global because the release callback is a plain function pointer with no context
// argument.
std::vector<char> released;
void record_release(void *n) { released.push_back(static_cast<Item *>(n)->name); }

TEST_F(MiniListTest, DeleteAndRemoveAllPassNodesToRelease) {
  released.clear();
  add("ABCD");
  MiniList_DeleteNode(&list, &items[2], record_release);
  EXPECT_EQ(walk(&list), "ABD");
  MiniList_DeleteNode(&list, &items[4], record_release);  // never linked: not released
  EXPECT_EQ(released, std::vector<char>({'C'}));

  MiniList_RemoveAll(&list, record_release);
  // RemoveAll releases from head to tail, after the C released earlier.
  EXPECT_EQ(released, std::vector<char>({'C', 'A', 'B', 'D'}));
  EXPECT_EQ(walk(&list), "");
}

TEST(MiniListFree, FreeAllReleasesHeapNodes) {
  MiniList list;
  MiniList_Init(&list);
  for (int i = 0; i < 3; ++i) {
    auto *n = static_cast<MiniListNode *>(std::malloc(sizeof(MiniListNode)));
    n->id = i;
    MiniList_AddTail(&list, n);
  }
  MiniList_FreeAll(&list);  // LeakSanitizer reports anything left behind
  EXPECT_EQ(MiniList_GetCount(&list), 0);
  EXPECT_EQ(MiniList_GetHead(&list), nullptr);
}

}  // namespace
