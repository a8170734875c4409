// Registry of subscribed addresses of one web-side list (alarms, alarm
// history): up to N items handed out round the ring, and the pointer list
// of (address text, item) pairs searched by address.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "webhmi/server/dravo_sys.h"

template <typename Item, int N>
struct DravoRegistry {
  struct Pair {
    char* text;
    Item* item;
  };
  struct {
    int32_t count;
    int32_t next;
    Item items[N];
  } list;
  struct {
    int32_t count;
    Pair pairs[N];
  } pointers;

  // Index of the pair of `text`, -1 when there is none.
  int indexOf(const char* text) const {
    if (!text) return -1;
    for (int i = 0; i < pointers.count; ++i)
      if (std::strcmp(pointers.pairs[i].text, text) == 0) return i;
    return -1;
  }
  // The pair index `text` has or would get, -1 when the list is full.
  int slotFor(const char* text) const {
    int i = indexOf(text);
    return i >= 0 ? i : (pointers.count < N ? pointers.count : -1);
  }
  Item* find(const char* text) {
    int i = indexOf(text);
    return i >= 0 ? pointers.pairs[i].item : nullptr;
  }
  // A free item for `text`, searched from the ring's next position.
  Item* newItem(const char* text) {
    if (list.count >= N) return nullptr;
    for (int k = 0; k < N; ++k) {
      int i = (list.next + k) % N;
      if (list.items[i].address) continue;
      list.items[i] = Item{};
      list.items[i].address = dravo_strdup(text);
      if (!list.items[i].address) return nullptr;
      list.next = (i + 1) % N;
      ++list.count;
      return &list.items[i];
    }
    return nullptr;
  }
  // The item of `text`, registered with its pair when it is new.
  Item* add(const char* text) {
    if (Item* found = find(text)) return found;
    int pair = slotFor(text);
    if (pair < 0) return nullptr;
    Item* it = newItem(text);
    if (!it) return nullptr;
    pointers.pairs[pair] = Pair{dravo_strdup(text), it};
    ++pointers.count;
    if (!pointers.pairs[pair].text) {
      removeAt(pair);
      return nullptr;
    }
    return it;
  }
  static void clearItem(Item* it) {
    std::free(it->address);
    *it = Item{};
  }
  // Removes pair i and its item; the following pairs move down.
  void removeAt(int i) {
    Item* it = pointers.pairs[i].item;
    std::free(pointers.pairs[i].text);
    if (it) {
      clearItem(it);
      --list.count;
    }
    int n = pointers.count;
    std::memmove(&pointers.pairs[i], &pointers.pairs[i + 1], sizeof(Pair) * static_cast<size_t>(n - i - 1));
    pointers.pairs[n - 1] = Pair{};
    --pointers.count;
  }
  // Removes the pair of `it` when the item is its own.
  void remove(Item* it) {
    if (!it || !it->address) return;
    int i = indexOf(it->address);
    if (i >= 0 && pointers.pairs[i].item == it) removeAt(i);
  }
  bool owns(const Item* it) const { return it >= list.items && it < list.items + N; }
  // Frees every item and pair.
  void clear() {
    for (Item& it : list.items) clearItem(&it);
    for (Pair& p : pointers.pairs) {
      std::free(p.text);
      p = Pair{};
    }
    list.count = list.next = 0;
    pointers.count = 0;
  }
};
