// UTStringList: node handling, searching, sorting, joining and splitting.
#include "shared/libcxxutil/ut_stringlist.h"

#include <cstring>
#include <new>
#include <utility>

#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_dlink.h"

// Implements the list on individually allocated nodes. Every added text becomes a node through
// newNode and is linked by the ut_dlink helpers, while erase unlinks before it frees. Apart from
// clear, nothing here writes count, so those helpers must keep it in step with the links:
// appendList, equalsList, sort and join rely on it. Strings are shared by reference, so sort can
// hold them in a scratch array while it rewrites the nodes.
static_assert(sizeof(UTString) == 8, "the sort array holds 8-byte strings");

UTStringListNode* UTStringList::newNode(const UTString& string) {
  void* block = gen_calloc_hook(1, sizeof(UTStringListNode));
  return new (block) UTStringListNode{string, nullptr, nullptr};
}

UTStringListNode* UTStringList::newNode(UTString&& string) {
  void* block = gen_calloc_hook(1, sizeof(UTStringListNode));
  return new (block) UTStringListNode{std::move(string), nullptr, nullptr};
}

// The block came from gen_calloc_hook and not from new, so the destructor is run by hand. It must
// come first, because it gives up the string's reference while the memory is still ours.
void UTStringList::freeNode(UTStringListNode* node) {
  node->~UTStringListNode();
  gen_free_hook(node);
}

UTStringList::UTStringList(const UTStringList* other) { appendList(other); }

UTStringList* UTStringList::clone(const UTStringList* other) {
  return other != nullptr ? new UTStringList(other) : nullptr;
}

UTStringList::~UTStringList() { clear(); }

void UTStringList::assignList(const UTStringList* other) {
  // Without this test, clear would empty the source before appendList could read it.
  if (other == this) {
    return;
  }
  clear();
  appendList(other);
}

void UTStringList::clear() {
  UTStringListNode* node = head;
  while (node != nullptr) {
    // The link is read before freeNode, since the node's memory is gone afterwards.
    UTStringListNode* following = node->next;
    freeNode(node);
    node = following;
  }
  head = tail = nullptr;
  count = 0;
}

UTStringListNode* UTStringList::appendNode(UTStringListNode* node) {
  return ut_dlink::append(*this, node);
}

UTStringListNode* UTStringList::prependNode(UTStringListNode* node) {
  return ut_dlink::prepend(*this, node);
}

UTStringListNode* UTStringList::insertNodeBefore(UTStringListNode* before, UTStringListNode* node) {
  return ut_dlink::insertBefore(*this, before, node);
}

UTStringListNode* UTStringList::append(const UTString& string) {
  return appendNode(newNode(string));
}

UTStringListNode* UTStringList::prepend(const UTString& string) {
  return prependNode(newNode(string));
}

UTStringListNode* UTStringList::append(const char* text) {
  return appendNode(newNode(UTString(text)));
}

UTStringListNode* UTStringList::prepend(const char* text) {
  return prependNode(newNode(UTString(text)));
}

// The concatenation is built in a local string and moved into the node, so the node takes over
// that text without a second reference.
UTStringListNode* UTStringList::appendConcat(const char* a, const char* b) {
  UTString joined;
  joined.concat(a, b);
  return appendNode(newNode(std::move(joined)));
}

UTStringListNode* UTStringList::appendConcat(const char* a, const char* b, const char* c) {
  UTString joined;
  joined.concat(a, b, c);
  return appendNode(newNode(std::move(joined)));
}

UTStringListNode* UTStringList::prependConcat(const char* a, const char* b) {
  UTString joined;
  joined.concat(a, b);
  return prependNode(newNode(std::move(joined)));
}

UTStringListNode* UTStringList::prependConcat(const char* a, const char* b, const char* c) {
  UTString joined;
  joined.concat(a, b, c);
  return prependNode(newNode(std::move(joined)));
}

UTStringListNode* UTStringList::insertBefore(UTStringListNode* before, const UTString& string) {
  return insertNodeBefore(before, newNode(string));
}

UTStringListNode* UTStringList::insertBefore(UTStringListNode* before, const char* text) {
  return insertNodeBefore(before, newNode(UTString(text)));
}

void UTStringList::appendList(const UTStringList* other) {
  if (other == nullptr) {
    return;
  }
  // Counted, so that appending a list to itself stops at its old tail.
  int32_t remaining = other->count;
  // For the list a, b appended to itself, remaining starts at 2. After the two appends the walk
  // stands on the new a with remaining at 0, and stops. Testing only for null would chase the
  // growing tail without end.
  for (const UTStringListNode* node = other->head; node != nullptr && remaining > 0;
       node = node->next, --remaining) {
    append(node->string);
  }
}

// Returns the node that followed, or null after the last one, so a loop can remove nodes while it
// walks. The node must belong to this list and is invalid after the call.
UTStringListNode* UTStringList::erase(UTStringListNode* node) {
  UTStringListNode* following = node->next;
  ut_dlink::unlink(*this, node);
  freeNode(node);
  return following;
}

void UTStringList::removeLast() {
  if (tail != nullptr) {
    erase(tail);
  }
}

void UTStringList::removeAll(const UTString& string) {
  // The key keeps its own reference: the string given may be one of ours.
  UTString key(string);
  for (UTStringListNode* node = head; node != nullptr;) {
    node = node->string.equalsCString(key.c_str()) ? erase(node) : node->next;
  }
}

void UTStringList::removeAll(const char* text) {
  // A copy, since the text may lie in a string this call releases.
  UTString key(text);
  for (UTStringListNode* node = head; node != nullptr;) {
    node = node->string.equalsCString(key.c_str()) ? erase(node) : node->next;
  }
}

void UTStringList::removeAllIn(const UTStringList* other) {
  if (other == nullptr) {
    return;
  }
  // Each node costs a walk through other, so the work grows with the product of both lengths.
  for (UTStringListNode* node = head; node != nullptr;) {
    node = other->find(node->string) != nullptr ? erase(node) : node->next;
  }
}

// Only the pointer is passed on, so the string's stored length plays no part in the match.
UTStringListNode* UTStringList::find(const UTString& string) const { return find(string.c_str()); }

UTStringListNode* UTStringList::find(const char* text) const {
  for (UTStringListNode* node = head; node != nullptr; node = node->next) {
    if (node->string.equalsCString(text)) {
      return node;
    }
  }
  return nullptr;
}

// Order matters: a, b and b, a are different lists. Differing counts settle the answer before any
// text is compared.
bool UTStringList::equalsList(const UTStringList* other) const {
  if (other == nullptr || other->count != count) {
    return false;
  }
  const UTStringListNode* mine = head;
  const UTStringListNode* theirs = other->head;
  for (; mine != nullptr && theirs != nullptr; mine = mine->next, theirs = theirs->next) {
    if (!mine->string.equals(theirs->string)) {
      return false;
    }
  }
  return mine == nullptr && theirs == nullptr;
}

// strcmp orders bytes as unsigned char and stops at the first NUL. The arguments are addresses of
// array slots, not of nodes.
int UTStringList::compareStrings(void*, const void* a, const void* b) {
  return std::strcmp(static_cast<const UTString*>(a)->c_str(),
                     static_cast<const UTString*>(b)->c_str());
}

// Sorts the strings and leaves the nodes linked as they are, so a node pointer held by a caller
// may afterwards show another text. With unique set, b, a, b sorts to a, b, b. The first two nodes
// receive a and b, and the third is removed.
void UTStringList::sort(bool stable, bool unique, gen_compare_fn comparator) {
  // Leaving here also guarantees at least one filled slot for the merge below, which keeps slot 0
  // unconditionally.
  if (count < 2) {
    return;
  }
  int32_t n = count;
  auto* strings =
      static_cast<UTString*>(gen_calloc_hook(static_cast<uint64_t>(n), sizeof(UTString)));
  int32_t filled = 0;
  for (UTStringListNode* node = head; node != nullptr && filled < n; node = node->next) {
    // The slots are raw memory, so each string is constructed in place. These copies keep the
    // texts alive while the nodes are overwritten.
    new (&strings[filled++]) UTString(node->string);
  }
  if (stable) {
    gen_index_sort_ctx(nullptr, strings, static_cast<uint64_t>(filled), sizeof(UTString),
                       comparator, nullptr);
  } else {
    gen_qsort_ctx(nullptr, strings, static_cast<uint64_t>(filled), sizeof(UTString), comparator,
                  nullptr);
  }
  int32_t retained = filled;
  if (unique) {
    retained = 1;
    for (int32_t i = 1; i < filled; ++i) {
      // Compares texts, not the comparator's result, and only with the last string kept. Equal
      // texts merge only if the comparator has brought them together. For a, a, b the second a is
      // skipped, then b moves from slot 2 to slot 1 and retained becomes 2.
      if (strings[i].notEquals(strings[retained - 1])) {
        if (i != retained) {
          strings[retained].assign(strings[i]);
        }
        ++retained;
      }
    }
  }
  int32_t at = 0;
  for (UTStringListNode* node = head; node != nullptr && at < retained; node = node->next) {
    node->string.assign(strings[at++]);
  }
  // The retained strings fill the front nodes, so the surplus nodes are those at the tail.
  for (int32_t dropped = filled - retained; dropped > 0; --dropped) {
    removeLast();
  }
  // Runs over filled, not retained: slots left over by the merge still hold references.
  // gen_free_hook gets a plain block and runs no destructors.
  for (int32_t i = 0; i < filled; ++i) {
    strings[i].~UTString();
  }
  gen_free_hook(strings);
}

void UTStringList::join(const char* separator, UTString* result) const {
  if (head == nullptr || result == nullptr) {
    return;
  }
  int64_t separatorLength = separator != nullptr ? static_cast<int64_t>(std::strlen(separator)) : 0;
  bool hadText = result->length() > 0;
  // A result that already has text needs a separator before the first item as well. With three
  // strings and a two-byte separator that makes 6 bytes, against 4 for an empty result.
  int64_t room = separatorLength * (hadText ? count : count - 1);
  bool aliased = false;
  for (const UTStringListNode* node = head; node != nullptr; node = node->next) {
    room += node->string.length();
    aliased = aliased || &node->string == result;
  }
  // appendSpace takes a 32-bit count, so a larger join is dropped with the result unchanged.
  if (room > INT32_MAX) {
    return;
  }
  // When the result is one of our own strings, its text as it was is what
  // goes into the join; making room changes the string itself.
  UTString original;
  if (aliased) {
    original.assign(*result);
  }
  char* out = result->appendSpace(static_cast<int32_t>(room));
  if (hadText && separatorLength > 0) {
    std::memcpy(out, separator, static_cast<size_t>(separatorLength));
    out += separatorLength;
  }
  for (const UTStringListNode* node = head; node != nullptr; node = node->next) {
    if (node != head && separatorLength > 0) {
      std::memcpy(out, separator, static_cast<size_t>(separatorLength));
      out += separatorLength;
    }
    // Joining a, b with a comma into the first node's own string gives a,a,b: the old text stays
    // in front, and original supplies a for the first item.
    const UTString& item = &node->string == result ? original : node->string;
    int32_t length = item.length();
    std::memcpy(out, item.c_str(), static_cast<size_t>(length));
    out += length;
  }
}

void UTStringList::split(const UTString& delimiters, const UTString& text) {
  int32_t length = text.length();
  if (length == 0) {
    return;
  }
  int32_t delimiterCount = delimiters.length();
  // With no delimiters the whole text is one field, and its string is shared instead of copied.
  if (delimiterCount == 0) {
    append(text);
    return;
  }
  const char* chars = text.c_str();
  const char* set = delimiters.c_str();
  int32_t start = 0;
  for (int32_t i = 0; i < length; ++i) {
    // The search is bounded by the count, so a NUL inside the text does not match the terminator
    // of the delimiter string.
    if (std::memchr(set, static_cast<unsigned char>(chars[i]),
                    static_cast<size_t>(delimiterCount)) != nullptr) {
      // Runs of delimiters and a leading one give no empty fields. Cutting ,a,,b at commas appends
      // a at index 2, nothing at index 3, and leaves b for the step after the loop.
      if (i > start) {
        append(UTString(chars + start, i - start));
      }
      start = i + 1;
    }
  }
  if (start < length) {
    append(UTString(chars + start, length - start));
  }
}
