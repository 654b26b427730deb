// UTStringList: a doubly linked list of counted strings (UTString) with the
// operations command lines, search paths and file lists need: building from
// texts and concatenations, searching and removing by text, sorting with
// optional removal of duplicates, joining with a separator and splitting at
// delimiter characters.
//
// The list owns its nodes and one reference to each node's string: adding a
// UTString shares its text instead of copying it. head, tail and count are
// read directly by users.
#pragma once

#include <cstdint>

#include "shared/gen_sort.h"
#include "shared/libcxxutil/ut_string.h"

struct UTStringListNode {
  UTString string;
  UTStringListNode* next;
  UTStringListNode* prev;
};

class UTStringList {
 public:
  UTStringListNode* head = nullptr;
  UTStringListNode* tail = nullptr;
  int32_t count = 0;

  UTStringList() = default;
  // Empty, then every string of other in order; null gives an empty list.
  explicit UTStringList(const UTStringList* other);
  // A new list built by the copy constructor; null for null.
  static UTStringList* clone(const UTStringList* other);
  ~UTStringList();
  UTStringList(const UTStringList&) = delete;
  UTStringList& operator=(const UTStringList&) = delete;

  void assignList(const UTStringList* other);
  void clear();

  // Linking of nodes made by the caller (string constructed, links unset).
  UTStringListNode* appendNode(UTStringListNode* node);
  UTStringListNode* prependNode(UTStringListNode* node);
  UTStringListNode* insertNodeBefore(UTStringListNode* before, UTStringListNode* node);

  // Adding. A UTString is shared; a text becomes UTString(text).
  UTStringListNode* append(const UTString& string);
  UTStringListNode* prepend(const UTString& string);
  UTStringListNode* append(const char* text);
  UTStringListNode* prepend(const char* text);
  UTStringListNode* appendConcat(const char* a, const char* b);
  UTStringListNode* appendConcat(const char* a, const char* b, const char* c);
  UTStringListNode* prependConcat(const char* a, const char* b);
  UTStringListNode* prependConcat(const char* a, const char* b, const char* c);
  UTStringListNode* insertBefore(UTStringListNode* before, const UTString& string);
  UTStringListNode* insertBefore(UTStringListNode* before, const char* text);
  void appendList(const UTStringList* other);

  // Removing.
  UTStringListNode* erase(UTStringListNode* node);
  void removeLast();
  void removeAll(const UTString& string);
  void removeAll(const char* text);
  void removeAllIn(const UTStringList* other);

  // Searching and comparing; equality as UTString::equalsCString gives it.
  UTStringListNode* find(const UTString& string) const;
  UTStringListNode* find(const char* text) const;
  bool equalsList(const UTStringList* other) const;
  // Comparator for sort: byte-wise unsigned comparison of two strings'
  // texts; a and b are addresses of UTStrings, the context is ignored.
  static int compareStrings(void* context, const void* a, const void* b);

  // Sorts the strings (the comparator receives a null context and the
  // addresses of two UTStrings); with unique set, neighbours with equal text
  // are merged into the first.
  void sort(bool stable, bool unique, gen_compare_fn comparator);
  // Appends the strings to result, separated by separator (null: nothing).
  void join(const char* separator, UTString* result) const;
  // Appends the non-empty fields of text cut at any delimiter character.
  void split(const UTString& delimiters, const UTString& text);

  // Allocates a zero-filled node holding a copy of string, unlinked.
  static UTStringListNode* newNode(const UTString& string);
  static UTStringListNode* newNode(UTString&& string);
  // Releases the node's string and frees the node (which must be unlinked).
  static void freeNode(UTStringListNode* node);
};
