/*
 * Keeps a tree of named nodes, where a node owns an ordered array of typed attribute records and a
 * linked list of children. Children are also entered in a splay map by name, so list and map must
 * be changed together, as addChild and removeChild do. Attribute lookups scan the array from the
 * front through findAttribute; the add methods append without looking, while the set methods go
 * through resetRecord, which reuses a record of the same name. Texts and list elements are copied
 * on the way in and handed out as borrowed pointers, which hold until the record changes.
 */
#include "shared/attrfile/attribute_node.h"

#include <cstring>
#include <vector>

#include "shared/attrfile/attribute_file.h"
#include "shared/gen_number.h"
#include "shared/gen_sort.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/libcxxutil/ut_splay.h"
#include "shared/libcxxutil/ut_stringlist.h"

namespace {

// Null and "" count alike as no name: such children are linked but not indexed, and such
// attributes cannot be looked up.
bool emptyName(const char* name) { return name == nullptr || name[0] == '\0'; }

// The successor is read before the element is freed, because the link lives inside the element.
void freeStrList(StrListNode* element) {
  while (element != nullptr) {
    StrListNode* following = element->next;
    gen_free_hook(element->text);
    gen_free_hook(element);
    element = following;
  }
}

void freeInt32List(Int32ListNode* element) {
  while (element != nullptr) {
    Int32ListNode* following = element->next;
    gen_free_hook(element);
    element = following;
  }
}

// Releases what the record's kind says it owns, then zeroes value and tail. Name and kind stay, so
// a list record is left as a valid empty list that can be filled again, which setStrListFrom and
// setInt32ListFrom rely on.
void freeValue(Attribute* record) {
  switch (record->kind) {
    case kAttrStr:
      gen_free_hook(record->value.text);
      break;
    case kAttrStrList:
      freeStrList(record->value.strList);
      break;
    case kAttrInt32List:
      freeInt32List(record->value.int32List);
      break;
    default:
      break;
  }
  record->value.word = 0;
  record->tail = nullptr;
}

// Appends a copy of text in constant time, because tail points at the last element. The record
// must already be of the str_list kind. An empty list is recognised by its null head, so tail is
// not read in that case.
void pushStr(Attribute* record, const char* text) {
  auto* element = static_cast<StrListNode*>(gen_calloc_hook(1, sizeof(StrListNode)));
  element->text = gen_strdup(text);
  if (record->value.strList == nullptr) {
    record->value.strList = element;
  } else {
    static_cast<StrListNode*>(record->tail)->next = element;
  }
  record->tail = element;
}

// Int32 counterpart of pushStr, with the same rule: the record must be an int32_list, and tail has
// meaning once the head is set.
void pushInt32(Attribute* record, int32_t value) {
  auto* element = static_cast<Int32ListNode*>(gen_calloc_hook(1, sizeof(Int32ListNode)));
  element->value = value;
  if (record->value.int32List == nullptr) {
    record->value.int32List = element;
  } else {
    static_cast<Int32ListNode*>(record->tail)->next = element;
  }
  record->tail = element;
}

// Going through uint32_t keeps the upper half of the word zero: -1 is stored as
// 0x00000000FFFFFFFF, not as 64 one bits. Whether the sign is extended is decided when the value
// is read, in widen.
void setInt32Word(Attribute* record, int32_t value) {
  record->value.word = static_cast<uint32_t>(value);
}

// Base-0 parse of a str record for the ...OrText getters: the whole text must
// be taken and the value must not be all ones (which is also the overflow).
bool parseText32(const char* text, int32_t* out) {
  char* end = nullptr;
  uint32_t v = gen_strtoul(text, &end, 0);
  // "12k" stops at the 'k' and is refused, and so is "0xFFFFFFFF", although it fits in 32 bits. On
  // refusal out is left unwritten, so callers must test the result before using it.
  if (end == nullptr || *end != '\0' || v == 0xFFFFFFFFu) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// 64-bit counterpart of parseText32; here the refused value is 0xFFFFFFFFFFFFFFFF, while
// 0xFFFFFFFF is accepted.
bool parseText64(const char* text, int64_t* out) {
  char* end = nullptr;
  uint64_t v = gen_strtoull(text, &end, 0);
  if (end == nullptr || *end != '\0' || v == ~0ull) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

// zeroExtend matters for int32 records alone. A stored -1 has the low word 0xFFFFFFFF and comes
// back as 4294967295 with zeroExtend and as -1 without it.
int64_t widen(const Attribute* record, bool zeroExtend) {
  if (record->kind == kAttrInt64) return static_cast<int64_t>(record->value.word);
  uint32_t low = static_cast<uint32_t>(record->value.word);
  return zeroExtend ? static_cast<int64_t>(low) : static_cast<int64_t>(static_cast<int32_t>(low));
}

// Warns about a drive letter and colon that no slash follows, as in "C:temp", or "C:\temp" whose
// \t was read as a tab. A bare "C:" also warns, since its third character is the terminator. The
// text itself is not changed.
void checkFileName(const char* attrName, const char* text) {
  if (text == nullptr) return;
  unsigned char c0 = static_cast<unsigned char>(text[0]);
  bool letter = (c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z');
  // The order of the tests keeps the reads inside the text: a letter at 0 means index 1 exists,
  // and a colon at 1 means index 2 does.
  if (letter && text[1] == ':' && text[2] != '/' && text[2] != '\\') {
    gen_warning("filename attribute \"%s\" appears to not have been backslashed \"%s\"",
                attrName != nullptr ? attrName : "", text);
  }
}

// One child with its sort keys, most significant first. The keys are borrowed from the child's
// name and attributes, so those must not change during the sort; keys left null compare as equal.
struct SortEntry {
  AttributeNode* child;
  const char* keys[3];
};

// Orders by unsigned byte value, with a null key after any text, even "". Case folding covers
// ASCII letters alone: ignoring case, "Abc" comes before "abd" because 'c' is below 'd'. A prefix
// comes first, as its terminator is the smallest byte.
int compareSortKeys(const char* a, const char* b, bool ignoreCase) {
  if (a == nullptr) return b == nullptr ? 0 : 1;
  if (b == nullptr) return -1;
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (ignoreCase) {
      if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
      if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    }
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

// context must point to the bool that sortChildren passes by address. The first differing key
// decides; entries equal in all three give 0.
int compareEntries(void* context, const void* a, const void* b) {
  bool ignoreCase = *static_cast<bool*>(context);
  const auto* x = static_cast<const SortEntry*>(a);
  const auto* y = static_cast<const SortEntry*>(b);
  for (int i = 0; i < 3; ++i) {
    int c = compareSortKeys(x->keys[i], y->keys[i], ignoreCase);
    if (c != 0) return c;
  }
  return 0;
}

}  // namespace

// kind indexes the table directly, so the order of the names has to follow the numeric values of
// the kAttr constants. An unknown kind gives "", which can still be printed with %s.
const char* attributeKindName(uint32_t kind) {
  static const char* const kNames[] = {"str", "int32", "str_list", "int32_list", "int64"};
  return kind < 5 ? kNames[kind] : "";
}

// Accepts null, so a loop may step from the null that a list getter returns for a missing
// attribute.
const StrListNode* listNodeNext(const StrListNode* element) {
  return element != nullptr ? element->next : nullptr;
}
const Int32ListNode* listNodeNext(const Int32ListNode* element) {
  return element != nullptr ? element->next : nullptr;
}
// A null result can mean a null element or an element without text.
const char* strListNodeText(const StrListNode* element) {
  return element != nullptr ? element->text : nullptr;
}

// ---------------------------------------------------------------------------
// Nodes and children

AttributeNode::AttributeNode(const char* nodeName)
    : name(gen_strdup(nodeName != nullptr ? nodeName : "")), index(new SplayStringDupMap()) {}

// Frees the node with its records and its whole subtree. The parent's list and index are not
// touched, so a node that is still linked should go through removeChild instead.
AttributeNode::~AttributeNode() {
  gen_free_hook(name);
  for (uint32_t i = 0; i < count; ++i) {
    gen_free_hook(attributes[i].name);
    freeValue(&attributes[i]);
  }
  gen_free_hook(attributes);
  // Without recursion, so that a deeply nested tree cannot exhaust the stack:
  // each child's own children are spliced in front of the rest before the
  // child (now childless) is deleted.
  AttributeNode* pending = first;
  while (pending != nullptr) {
    AttributeNode* child = pending;
    pending = child->next;
    if (child->first != nullptr) {
      // With children A (holding A1, A2) and B, taking A out leaves B pending; A2 is then linked
      // to B, and the list becomes A1, A2, B. Using the child's last pointer avoids a walk along
      // its list.
      child->last->next = pending;
      pending = child->first;
      // The child's destructor runs this same loop, so its list must be empty by then; otherwise
      // the spliced nodes would be deleted twice.
      child->first = nullptr;
      child->last = nullptr;
    }
    delete child;
  }
  delete index;
}

// Appends at the end of the list and does not check for an equal name. With two children called
// "a" both stay in the list, but the index entry is overwritten, so findChild returns the newer
// one.
AttributeNode* AttributeNode::addChild(const char* childName) {
  auto* child = new AttributeNode(childName);
  child->parent = this;
  if (last == nullptr) {
    first = child;
  } else {
    last->next = child;
  }
  last = child;
  if (!emptyName(childName)) *index->findOrInsert(UTString(childName)) = child;
  return child;
}

// Returns null for an empty name, even if unnamed children exist. Although the method is const, a
// splay lookup moves the hit to the root of the index, so concurrent readers of one node would
// need a lock.
AttributeNode* AttributeNode::findChild(const char* childName) const {
  if (emptyName(childName)) return nullptr;
  auto* hit = index->find(UTString(childName));
  return hit != nullptr ? static_cast<AttributeNode*>(hit->entry().value) : nullptr;
}

// With an empty name the lookup cannot succeed, so each such call adds another unnamed child.
AttributeNode* AttributeNode::findOrAddChild(const char* childName) {
  AttributeNode* child = findChild(childName);
  return child != nullptr ? child : addChild(childName);
}

// Stops with null at the first missing step and creates nothing on the way.
AttributeNode* AttributeNode::findChildPath(const char* name1, const char* name2) const {
  AttributeNode* a = findChild(name1);
  return a != nullptr ? a->findChild(name2) : nullptr;
}

AttributeNode* AttributeNode::findChildPath(const char* name1, const char* name2,
                                            const char* name3) const {
  AttributeNode* b = findChildPath(name1, name2);
  return b != nullptr ? b->findChild(name3) : nullptr;
}

// Walks the singly linked list to learn the predecessor, so the cost grows with the number of
// children. The index is left alone; removeChild takes care of that.
void AttributeNode::unlinkChild(AttributeNode* child, bool* wasInList) {
  *wasInList = false;
  AttributeNode* before = nullptr;
  for (AttributeNode* c = first; c != nullptr; before = c, c = c->next) {
    if (c != child) continue;
    if (before == nullptr) {
      first = c->next;
    } else {
      before->next = c->next;
    }
    // When the child was the sole one, before is null, so first and last both end up null, as
    // addChild expects of an empty list.
    if (last == c) last = before;
    // Cutting both links makes the node the root of its own tree; fullName, for example, no longer
    // climbs into the old parent.
    c->next = nullptr;
    c->parent = nullptr;
    *wasInList = true;
    break;
  }
}

// Returns null once the child is deleted; otherwise it returns the child, which the caller then
// owns if it was linked here. A node that is not in this list is not deleted, even with deleteIt.
AttributeNode* AttributeNode::removeChild(AttributeNode* child, bool deleteIt) {
  if (child == nullptr) return nullptr;
  bool wasInList = false;
  unlinkChild(child, &wasInList);
  // Only an index entry that names this very child goes: a newer child of the
  // same name stays findable.
  if (!emptyName(child->name)) {
    auto* hit = index->find(UTString(child->name));
    // find has just splayed the hit to the root, which is what lets eraseRoot remove the right
    // entry. No other lookup in this index may come between the two calls.
    if (hit != nullptr && hit->entry().value == child) index->eraseRoot();
  }
  if (wasInList && deleteIt) {
    delete child;
    return nullptr;
  }
  return child;
}

// Acts on the child that the index knows, which is the newest one when several share the name.
AttributeNode* AttributeNode::removeChildNamed(const char* childName, bool deleteIt) {
  AttributeNode* child = findChild(childName);
  return child != nullptr ? removeChild(child, deleteIt) : nullptr;
}

// The replacement starts without attributes or children and is placed at the end of the list, not
// where the old child stood.
AttributeNode* AttributeNode::replaceChild(const char* childName) {
  removeChildNamed(childName, true);
  return addChild(childName);
}

// Starts a walk that nextSibling continues; pass the same skipHidden to both, or hidden children
// turn up in part of the walk.
AttributeNode* AttributeNode::firstChild(bool skipHidden) const {
  AttributeNode* c = first;
  while (skipHidden && c != nullptr && (c->flags & hidden) != 0) c = c->next;
  return c;
}

AttributeNode* AttributeNode::nextSibling(bool skipHidden) const {
  AttributeNode* c = next;
  while (skipHidden && c != nullptr && (c->flags & hidden) != 0) c = c->next;
  return c;
}

// Counts by walking the list, so it is better called once before a loop than in the loop's
// condition.
uint32_t AttributeNode::childCount(bool skipHidden) const {
  uint32_t n = 0;
  for (AttributeNode* c = first; c != nullptr; c = c->next) {
    if (!skipHidden || (c->flags & hidden) == 0) ++n;
  }
  return n;
}

// Builds the dotted path from the root down to this node as a new string that the caller frees.
// For b under a in a file root it gives "a.b"; with withFile, and if the root has read exactly one
// file, that file's name and a colon come first, as in "conf:a.b".
char* AttributeNode::fullName(bool withFile) const {
  const char* prefix = nullptr;
  if (withFile) {
    const AttributeNode* top = this;
    while (top->parent != nullptr) top = top->parent;
    // The real type decides: a cloned node may carry the flag without being a file.
    const auto* file = dynamic_cast<const AttributeFile*>(top);
    if (file != nullptr && (top->flags & fileRoot) != 0 && file->filesRead() != nullptr &&
        file->filesRead()->count == 1) {
      prefix = file->filesRead()->head->string.c_str();
    }
  }
  // Collect the chain top-down.
  uint64_t depth = 0;
  for (const AttributeNode* n = this; n != nullptr; n = n->parent) ++depth;
  // The parent links run upwards but the path is written downwards, so the nodes are put into an
  // array from its end: for root, a, b the depth is 3 and b lands in slot 2. The array borrows the
  // nodes.
  const AttributeNode** chain =
      static_cast<const AttributeNode**>(gen_calloc_hook(depth, sizeof(AttributeNode*)));
  uint64_t i = depth;
  for (const AttributeNode* n = this; n != nullptr; n = n->parent) chain[--i] = n;
  UTString path;
  for (i = 0; i < depth; ++i) {
    const AttributeNode* n = chain[i];
    // A file root contributes neither its name nor a dot, so paths start with its children; asked
    // of the file root itself, the path is empty.
    if ((n->flags & fileRoot) != 0 && dynamic_cast<const AttributeFile*>(n) != nullptr) continue;
    path.appendCString(n->name);
    if (i + 1 < depth) path.appendChar('.');
  }
  gen_free_hook(chain);
  if (prefix != nullptr) {
    char* withColon = gen_strcat2(prefix, ":");
    char* result = gen_strcat2(withColon, path.c_str());
    gen_free_hook(withColon);
    return result;
  }
  return gen_strdup(path.c_str());
}

// Relinks the children in key order: by two attributes and then the name, by one attribute and
// then the name, or by name alone when key1Name is null. Keys are read with getStr, so an
// attribute of another kind counts as missing. A missing key sorts last unless fallback supplies a
// substitute.
void AttributeNode::sortChildren(const char* key1Name, const char* key2Name, bool ignoreCase,
                                 bool fallback) {
  // Hidden children are counted too, because the loop below fills one entry for each child in the
  // list.
  uint32_t n = childCount(false);
  if (n < 2) return;
  auto* entries = static_cast<SortEntry*>(gen_calloc_hook(n, sizeof(SortEntry)));
  uint32_t i = 0;
  for (AttributeNode* c = first; c != nullptr; c = c->next, ++i) {
    SortEntry& e = entries[i];
    e.child = c;
    if (key1Name != nullptr && key2Name != nullptr) {
      e.keys[0] = c->getStr(key1Name, nullptr);
      e.keys[1] = c->getStr(key2Name, nullptr);
      e.keys[2] = c->name;
      // A child without the first attribute is ranked by its second one among the others' first
      // values: lacking key1 but with key2 "m", it lands between children whose key1 is "k" and
      // "p".
      if (fallback && e.keys[0] == nullptr) e.keys[0] = e.keys[1];
    } else if (key1Name != nullptr) {
      e.keys[0] = c->getStr(key1Name, nullptr);
      e.keys[1] = c->name;
      if (fallback && e.keys[0] == nullptr) e.keys[0] = c->name;
    } else {
      e.keys[0] = c->name;
    }
  }
  gen_qsort_ctx(&ignoreCase, entries, n, sizeof(SortEntry), compareEntries, nullptr);
  // Only the order links change. Parents stay the same, and the index maps names to nodes, not to
  // positions, so it needs no update.
  first = entries[0].child;
  for (i = 0; i + 1 < n; ++i) entries[i].child->next = entries[i + 1].child;
  last = entries[n - 1].child;
  // The new last child may still point to a sibling from the old order, which would close the list
  // into a loop.
  last->next = nullptr;
  gen_free_hook(entries);
}

void AttributeNode::sortChildrenByName() { sortChildren(nullptr, nullptr, false, false); }

// Moves the children with exactly this name ahead of the others, which keep their order. Each hit
// is put at the very front, so the hits end up reversed: a, x1, b, x2 becomes x2, x1, a, b.
void AttributeNode::moveChildrenToFront(const char* childName) {
  if (first == nullptr || childName == nullptr) return;
  AttributeNode* before = first;
  // The search starts at the second child, since the first is already in front; this also means
  // before is never null.
  AttributeNode* c = first->next;
  while (c != nullptr) {
    AttributeNode* following = c->next;
    if (std::strcmp(c->name, childName) == 0) {
      // After a move, before stays where it is, because it is now the direct predecessor of
      // following.
      before->next = following;
      if (last == c) last = before;
      c->next = first;
      first = c;
    } else {
      before = c;
    }
    c = following;
  }
}

// Returns a separate tree without a parent, owned by the caller. The top node's records go through
// the setters, so a repeated attribute name is reduced to its last value there, whereas the
// descendants keep their repeated records.
AttributeNode* AttributeNode::clone(const AttributeNode* source) {
  if (source == nullptr) return nullptr;
  auto* copy = new AttributeNode(source->name);
  copy->flags = static_cast<uint8_t>(source->flags & ~openBlock);
  copy->mergeAttributes(source, true);
  copy->copyChildrenOf(source, nullptr);
  return copy;
}

// Adds the copy as the last child of this node, under childName or, if that is null, the source's
// name. Source may be this node or one of its ancestors.
AttributeNode* AttributeNode::addCopy(const AttributeNode* source, bool recursive,
                                      const char* childName) {
  if (source == nullptr) return nullptr;
  AttributeNode* child = addChild(childName != nullptr ? childName : source->name);
  child->copyRecordsOf(source);
  // A copy made inside its own source does not copy itself.
  if (recursive) child->copyChildrenOf(source, child);
  return child;
}

// Appends deep copies in source order without looking for equal names, so repeated names survive.
// The source must be another node: appending may move this node's array while from still refers
// into the source's. The callers here pass a freshly added child as the target.
void AttributeNode::copyRecordsOf(const AttributeNode* source) {
  for (uint32_t i = 0; i < source->count; ++i) {
    const Attribute& from = source->attributes[i];
    Attribute* to = appendRecord(from.name, from.kind);
    switch (from.kind) {
      case kAttrStr:
        to->value.text = gen_strdup(from.value.text);
        break;
      case kAttrStrList:
        for (const StrListNode* e = from.value.strList; e != nullptr; e = e->next) pushStr(to, e->text);
        break;
      case kAttrInt32List:
        for (const Int32ListNode* e = from.value.int32List; e != nullptr; e = e->next) {
          pushInt32(to, e->value);
        }
        break;
      default:
        to->value.word = from.value.word;
        break;
    }
  }
}

void AttributeNode::copyChildrenOf(const AttributeNode* source, const AttributeNode* skip) {
  // Without recursion, so that a deeply nested tree cannot exhaust the stack:
  // one entry per level of the copy, the next source child to copy there and
  // the node that receives it, in the order a recursive copy would take.
  struct Level {
    const AttributeNode* next;
    AttributeNode* into;
  };
  std::vector<Level> levels{{source->first, this}};
  while (!levels.empty()) {
    Level& level = levels.back();
    // Tested at each level, because the node to skip can lie deep inside the source when the copy
    // is added below a descendant of it.
    if (skip != nullptr && level.next == skip) level.next = skip->next;
    const AttributeNode* from = level.next;
    if (from == nullptr) {
      levels.pop_back();
      continue;
    }
    // Advancing before going down lets this level resume at the following sibling once the subtree
    // is finished. For A (holding A1) and B, the copies are made in the order A, A1, B.
    level.next = from->next;
    AttributeNode* to = level.into->addChild(from->name);
    to->copyRecordsOf(from);
    // This may move the vector's storage, so the level reference must not be used after it; the
    // next round fetches it anew.
    levels.push_back({from->first, to});
  }
}

// Copies the source's attributes through the setters, so values are duplicated and kinds may
// change. With overwrite, the last of several equal names in the source wins; without it, existing
// attributes stay and the first one wins, since the later ones then find it present.
void AttributeNode::mergeAttributes(const AttributeNode* source, bool overwrite) {
  if (source == nullptr) return;
  for (uint32_t i = 0; i < source->count; ++i) {
    const Attribute& from = source->attributes[i];
    if (!overwrite && findAttribute(from.name) != nullptr) continue;
    switch (from.kind) {
      case kAttrStr:
        setStr(from.name, from.value.text);
        break;
      case kAttrInt32:
        setInt32(from.name, static_cast<int32_t>(from.value.word));
        break;
      case kAttrInt64:
        setInt64(from.name, static_cast<int64_t>(from.value.word));
        break;
      case kAttrInt32List:
        setInt32ListFrom(from.name, from.value.int32List);
        break;
      default:
        // The kind is tested so that the value of an unknown kind is not followed as a list
        // pointer.
        setStrListFrom(from.name, from.kind == kAttrStrList ? from.value.strList : nullptr);
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// Lookups and getters

Attribute* AttributeNode::findAttribute(const char* attrName) const {
  // Gives the first record of that name, compared with case. The pointer leads into the array, so
  // it is invalid once a record is appended or removed.
  if (emptyName(attrName)) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    if (std::strcmp(attributes[i].name, attrName) == 0) return &attributes[i];
  }
  return nullptr;
}

// Accepts an int32 record where int64 is asked for, as widen can read both. A record of the wrong
// kind is reported just like a missing one. A failure marks the node with reportedMissing, which
// is why the required getters are not const, and each failing call warns again.
Attribute* AttributeNode::findRequiredAttribute(const char* attrName, uint32_t kind) {
  Attribute* record = findAttribute(attrName);
  if (record != nullptr &&
      (record->kind == kind || (kind == kAttrInt64 && record->kind == kAttrInt32))) {
    return record;
  }
  flags |= reportedMissing;
  char* full = fullName(true);
  gen_warning("\"%s\": is missing required %s attribute \"%s\"", full != nullptr ? full : "",
              attributeKindName(kind), attrName != nullptr ? attrName : "");
  gen_free_hook(full);
  return nullptr;
}

// defaultValue stands in for a missing record or one of another kind; a str record holding a null
// text gives null. The text still belongs to the record, so a caller that keeps it past a change
// must copy it.
const char* AttributeNode::getStr(const char* attrName, const char* defaultValue) const {
  Attribute* r = findAttribute(attrName);
  return r != nullptr && r->kind == kAttrStr ? r->value.text : defaultValue;
}

const char* AttributeNode::getStrRequired(const char* attrName, const char* defaultValue) {
  Attribute* r = findRequiredAttribute(attrName, kAttrStr);
  return r != nullptr ? r->value.text : defaultValue;
}

// The quoted text is a new allocation that the caller frees, unlike the borrowed result of
// getStrRequired.
char* AttributeNode::getStrRequiredQuoted(const char* attrName, const char* defaultValue) {
  return gen_quote_double(getStrRequired(attrName, defaultValue));
}

char* AttributeNode::getStrRequiredEscaped(const char* attrName, const char* defaultValue) {
  return gen_escape_string(getStrRequired(attrName, defaultValue));
}

// The default is checked as well, so a badly written default path also warns. The text is returned
// either way.
const char* AttributeNode::getFileName(const char* attrName, const char* defaultValue) const {
  const char* text = getStr(attrName, defaultValue);
  checkFileName(attrName, text);
  return text;
}

const char* AttributeNode::getFileNameRequired(const char* attrName, const char* defaultValue) {
  const char* text = getStrRequired(attrName, defaultValue);
  checkFileName(attrName, text);
  return text;
}

// An int64 record is not narrowed, even if its value would fit; it yields defaultValue.
int32_t AttributeNode::getInt32(const char* attrName, int32_t defaultValue) const {
  Attribute* r = findAttribute(attrName);
  return r != nullptr && r->kind == kAttrInt32 ? static_cast<int32_t>(r->value.word) : defaultValue;
}

int32_t AttributeNode::getInt32Required(const char* attrName, int32_t defaultValue) {
  Attribute* r = findRequiredAttribute(attrName, kAttrInt32);
  return r != nullptr ? static_cast<int32_t>(r->value.word) : defaultValue;
}

// Also takes numbers written as text: "0x10" gives 16. A text that does not parse in full gives
// defaultValue without a warning.
int32_t AttributeNode::getInt32OrText(const char* attrName, int32_t defaultValue) const {
  Attribute* r = findAttribute(attrName);
  if (r == nullptr) return defaultValue;
  if (r->kind == kAttrInt32) return static_cast<int32_t>(r->value.word);
  int32_t v;
  if (r->kind == kAttrStr && r->value.text != nullptr && parseText32(r->value.text, &v)) return v;
  return defaultValue;
}

int32_t AttributeNode::getInt32OrTextRequired(const char* attrName, int32_t defaultValue) {
  Attribute* r = findAttribute(attrName);
  // An int32 record is taken before the required lookup, which asks for str and would otherwise
  // warn about it. If neither kind is present, the warning therefore names str.
  if (r != nullptr && r->kind == kAttrInt32) return static_cast<int32_t>(r->value.word);
  r = findRequiredAttribute(attrName, kAttrStr);
  int32_t v;
  if (r != nullptr && r->value.text != nullptr && parseText32(r->value.text, &v)) return v;
  return defaultValue;
}

// int32 records are widened as zeroExtend says: the stored word 0x80000000 reads as 2147483648
// with it and as -2147483648 without it.
int64_t AttributeNode::getInt64(const char* attrName, int64_t defaultValue, bool zeroExtend) const {
  Attribute* r = findAttribute(attrName);
  if (r != nullptr && (r->kind == kAttrInt64 || r->kind == kAttrInt32)) return widen(r, zeroExtend);
  return defaultValue;
}

int64_t AttributeNode::getInt64Required(const char* attrName, int64_t defaultValue,
                                        bool zeroExtend) {
  Attribute* r = findRequiredAttribute(attrName, kAttrInt64);
  return r != nullptr ? widen(r, zeroExtend) : defaultValue;
}

int64_t AttributeNode::getInt64OrText(const char* attrName, int64_t defaultValue,
                                      bool zeroExtend) const {
  Attribute* r = findAttribute(attrName);
  if (r == nullptr) return defaultValue;
  // Numeric records are handled first; zeroExtend has no effect on a value parsed from text, which
  // is 64 bits wide from the start.
  if (r->kind == kAttrInt64 || r->kind == kAttrInt32) return widen(r, zeroExtend);
  int64_t v;
  if (r->kind == kAttrStr && r->value.text != nullptr && parseText64(r->value.text, &v)) return v;
  return defaultValue;
}

int64_t AttributeNode::getInt64OrTextRequired(const char* attrName, int64_t defaultValue,
                                              bool zeroExtend) {
  Attribute* r = findAttribute(attrName);
  if (r != nullptr && (r->kind == kAttrInt64 || r->kind == kAttrInt32)) return widen(r, zeroExtend);
  r = findRequiredAttribute(attrName, kAttrStr);
  int64_t v;
  if (r != nullptr && r->value.text != nullptr && parseText64(r->value.text, &v)) return v;
  return defaultValue;
}

// Any int32 other than 0 is true. Texts such as "yes" are not interpreted here and give
// defaultValue; attributeBool does read them.
bool AttributeNode::getBool(const char* attrName, bool defaultValue) const {
  Attribute* r = findAttribute(attrName);
  return r != nullptr && r->kind == kAttrInt32 ? static_cast<uint32_t>(r->value.word) != 0
                                               : defaultValue;
}

bool AttributeNode::getBoolRequired(const char* attrName, bool defaultValue) {
  Attribute* r = findRequiredAttribute(attrName, kAttrInt32);
  return r != nullptr ? static_cast<uint32_t>(r->value.word) != 0 : defaultValue;
}

// Null stands for a missing attribute, another kind or an empty list; hasAttribute and
// attributeKind tell these apart.
const StrListNode* AttributeNode::getStrList(const char* attrName) const {
  Attribute* r = findAttribute(attrName);
  return r != nullptr && r->kind == kAttrStrList ? r->value.strList : nullptr;
}

const StrListNode* AttributeNode::getStrListRequired(const char* attrName) {
  Attribute* r = findRequiredAttribute(attrName, kAttrStrList);
  return r != nullptr ? r->value.strList : nullptr;
}

const Int32ListNode* AttributeNode::getInt32List(const char* attrName) const {
  Attribute* r = findAttribute(attrName);
  return r != nullptr && r->kind == kAttrInt32List ? r->value.int32List : nullptr;
}

const Int32ListNode* AttributeNode::getInt32ListRequired(const char* attrName) {
  Attribute* r = findRequiredAttribute(attrName, kAttrInt32List);
  return r != nullptr ? r->value.int32List : nullptr;
}

bool AttributeNode::hasAttribute(const char* attrName) const {
  return findAttribute(attrName) != nullptr;
}

// A missing child yields defaultValue silently. The warning comes from the child's own getter, so
// it needs the child to exist and names the child's path.
const char* AttributeNode::getChildStrRequired(const char* child, const char* attrName,
                                               const char* defaultValue) {
  AttributeNode* n = findChild(child);
  return n != nullptr ? n->getStrRequired(attrName, defaultValue) : defaultValue;
}
const char* AttributeNode::getChildStr(const char* child, const char* attrName,
                                       const char* defaultValue) const {
  AttributeNode* n = findChild(child);
  return n != nullptr ? n->getStr(attrName, defaultValue) : defaultValue;
}
int32_t AttributeNode::getChildInt32Required(const char* child, const char* attrName,
                                             int32_t defaultValue) {
  AttributeNode* n = findChild(child);
  return n != nullptr ? n->getInt32Required(attrName, defaultValue) : defaultValue;
}
int32_t AttributeNode::getChildInt32(const char* child, const char* attrName,
                                     int32_t defaultValue) const {
  AttributeNode* n = findChild(child);
  return n != nullptr ? n->getInt32(attrName, defaultValue) : defaultValue;
}
// Passing false for zeroExtend means that an int32 record keeps its sign when widened; the other
// int64 shortcuts through a child or grandchild do the same.
int64_t AttributeNode::getChildInt64Required(const char* child, const char* attrName,
                                             int64_t defaultValue) {
  AttributeNode* n = findChild(child);
  return n != nullptr ? n->getInt64Required(attrName, defaultValue, false) : defaultValue;
}
int64_t AttributeNode::getChildInt64(const char* child, const char* attrName,
                                     int64_t defaultValue) const {
  AttributeNode* n = findChild(child);
  return n != nullptr ? n->getInt64(attrName, defaultValue, false) : defaultValue;
}
bool AttributeNode::getChildBool(const char* child, const char* attrName, bool defaultValue) const {
  AttributeNode* n = findChild(child);
  return n != nullptr ? n->getBool(attrName, defaultValue) : defaultValue;
}
const char* AttributeNode::getGrandchildStrRequired(const char* child, const char* grandchild,
                                                    const char* attrName,
                                                    const char* defaultValue) {
  AttributeNode* n = findChildPath(child, grandchild);
  return n != nullptr ? n->getStrRequired(attrName, defaultValue) : defaultValue;
}
int32_t AttributeNode::getGrandchildInt32Required(const char* child, const char* grandchild,
                                                  const char* attrName, int32_t defaultValue) {
  AttributeNode* n = findChildPath(child, grandchild);
  return n != nullptr ? n->getInt32Required(attrName, defaultValue) : defaultValue;
}
int64_t AttributeNode::getGrandchildInt64Required(const char* child, const char* grandchild,
                                                  const char* attrName, int64_t defaultValue) {
  AttributeNode* n = findChildPath(child, grandchild);
  return n != nullptr ? n->getInt64Required(attrName, defaultValue, false) : defaultValue;
}

// ---------------------------------------------------------------------------
// Adders and setters

Attribute* AttributeNode::appendRecord(const char* attrName, uint8_t kind) {
  // The sum is formed in 64 bits, so the requested size does not wrap at the largest 32-bit count.
  // The array may move here, which invalidates record pointers obtained earlier.
  attributes = static_cast<Attribute*>(gen_realloc_array(attributes, count + 1ull, sizeof(Attribute)));
  Attribute* record = &attributes[count++];
  // The new slot holds no defined content after the reallocation, so all the fields are set before
  // anyone reads or frees it.
  record->kind = kind;
  record->name = gen_strdup(attrName != nullptr ? attrName : "");
  record->value.word = 0;
  record->tail = nullptr;
  return record;
}

// Reuses the first record of that name in place, keeping its position, or appends a new one. The
// old value is freed here, so a caller whose new value may come from it has to copy it beforehand.
Attribute* AttributeNode::resetRecord(const char* attrName, uint8_t kind, bool* existed) {
  Attribute* record = findAttribute(attrName);
  *existed = record != nullptr;
  if (record == nullptr) return appendRecord(attrName, kind);
  freeValue(record);
  record->kind = kind;
  return record;
}

// The add methods append even if the name exists already. Lookups go on finding the earlier
// record, while a walk with nextAttribute shows both.
void AttributeNode::addStr(const char* attrName, const char* text) {
  appendRecord(attrName, kAttrStr)->value.text = gen_strdup(text);
}
void AttributeNode::addInt32(const char* attrName, int32_t value) {
  setInt32Word(appendRecord(attrName, kAttrInt32), value);
}
void AttributeNode::addInt64(const char* attrName, int64_t value) {
  appendRecord(attrName, kAttrInt64)->value.word = static_cast<uint64_t>(value);
}
// Starts a new record holding a one-element list; to extend an existing list, use appendStrList.
void AttributeNode::addStrList(const char* attrName, const char* text) {
  pushStr(appendRecord(attrName, kAttrStrList), text);
}
void AttributeNode::addInt32List(const char* attrName, int32_t value) {
  pushInt32(appendRecord(attrName, kAttrInt32List), value);
}

// Returns whether the name existed, whatever its former kind, as the other set methods do.
bool AttributeNode::setStr(const char* attrName, const char* text) {
  bool existed;
  char* copy = gen_strdup(text);  // before the old value goes: text may be it
  resetRecord(attrName, kAttrStr, &existed)->value.text = copy;
  return existed;
}

bool AttributeNode::appendStr(const char* attrName, const char* text) {
  Attribute* record = findAttribute(attrName);
  if (record != nullptr && record->kind == kAttrStr) {
    // The joined text is built before the old one is freed, so text may point into the current
    // value. "ab" followed by "cd" becomes "abcd".
    char* joined = gen_strcat2(record->value.text, text);
    gen_free_hook(record->value.text);
    record->value.text = joined;
    return true;
  }
  return setStr(attrName, text);
}

bool AttributeNode::setInt32(const char* attrName, int32_t value) {
  bool existed;
  setInt32Word(resetRecord(attrName, kAttrInt32, &existed), value);
  return existed;
}

bool AttributeNode::setInt64(const char* attrName, int64_t value) {
  bool existed;
  resetRecord(attrName, kAttrInt64, &existed)->value.word = static_cast<uint64_t>(value);
  return existed;
}

bool AttributeNode::setStrList(const char* attrName, const char* text) {
  // text may belong to the list that resetRecord frees, hence the early copy. pushStr makes its
  // own duplicate, so this one is freed afterwards.
  char* copy = gen_strdup(text);
  bool existed;
  Attribute* record = resetRecord(attrName, kAttrStrList, &existed);
  pushStr(record, copy);
  gen_free_hook(copy);
  return existed;
}

// Extends the list if there is one; a missing attribute or one of another kind becomes a
// one-element list instead, and its old value is lost.
bool AttributeNode::appendStrList(const char* attrName, const char* text) {
  Attribute* record = findAttribute(attrName);
  if (record != nullptr && record->kind == kAttrStrList) {
    pushStr(record, text);
    return true;
  }
  return setStrList(attrName, text);
}

bool AttributeNode::setInt32List(const char* attrName, int32_t value) {
  bool existed;
  pushInt32(resetRecord(attrName, kAttrInt32List, &existed), value);
  return existed;
}

bool AttributeNode::appendInt32List(const char* attrName, int32_t value) {
  Attribute* record = findAttribute(attrName);
  if (record != nullptr && record->kind == kAttrInt32List) {
    pushInt32(record, value);
    return true;
  }
  return setInt32List(attrName, value);
}

bool AttributeNode::setStrListFrom(const char* attrName, const StrListNode* list) {
  Attribute* record = findAttribute(attrName);
  bool existed = record != nullptr;
  // Copy first: the given list may be this record's own value.
  AttributeNode scratch(nullptr);
  for (const StrListNode* e = list; e != nullptr; e = e->next) scratch.appendStrList("x", e->text);
  // The record keeps its place and kind. If it was a list, the appends below refill it; if it was
  // another kind, the first append turns it into a list through setStrList.
  if (record != nullptr) freeValue(record);
  const StrListNode* copy = scratch.getStrList("x");
  for (const StrListNode* e = copy; e != nullptr; e = e->next) appendStrList(attrName, e->text);
  return existed;
}

bool AttributeNode::setInt32ListFrom(const char* attrName, const Int32ListNode* list) {
  Attribute* record = findAttribute(attrName);
  bool existed = record != nullptr;
  // As in setStrListFrom, the elements go through a scratch node, whose destructor frees the
  // interim copy, so list may be this attribute's own value.
  AttributeNode scratch(nullptr);
  for (const Int32ListNode* e = list; e != nullptr; e = e->next) scratch.appendInt32List("x", e->value);
  if (record != nullptr) freeValue(record);
  const Int32ListNode* copy = scratch.getInt32List("x");
  for (const Int32ListNode* e = copy; e != nullptr; e = e->next) appendInt32List(attrName, e->value);
  return existed;
}

// Removes the first record of that name; a later one with the same name then becomes the one that
// lookups find.
bool AttributeNode::removeAttribute(const char* attrName) {
  Attribute* record = findAttribute(attrName);
  if (record == nullptr) return false;
  gen_free_hook(record->name);
  freeValue(record);
  uint32_t at = static_cast<uint32_t>(record - attributes);
  // Closes the gap and keeps the order. With 4 records and at = 1, the 2 behind it move down by
  // one; for the last record the length is 0.
  std::memmove(&attributes[at], &attributes[at + 1], (count - at - 1) * sizeof(Attribute));
  if (--count == 0) {
    gen_free_hook(attributes);
    attributes = nullptr;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Records

Attribute* AttributeNode::firstAttribute() const { return count > 0 ? &attributes[0] : nullptr; }

// The position comes from the pointer's distance to the array start, so record must belong to this
// very node, and no attribute may be added or removed during a walk.
Attribute* AttributeNode::nextAttribute(const Attribute* record) const {
  if (record == nullptr) return nullptr;
  uint32_t at = static_cast<uint32_t>(record - attributes) + 1;
  return at < count ? &attributes[at] : nullptr;
}

// The static readers from here on dereference record without a test, so it must not be null.
uint32_t AttributeNode::attributeKind(const Attribute* record) { return record->kind; }
const char* AttributeNode::attributeName(const Attribute* record) { return record->name; }

const char* AttributeNode::attributeStr(const Attribute* record) {
  return record->kind == kAttrStr ? record->value.text : nullptr;
}

// Another kind gives -1, which a stored -1 also gives; check attributeKind first where the
// difference matters.
int32_t AttributeNode::attributeInt32(const Attribute* record) {
  return record->kind == kAttrInt32 ? static_cast<int32_t>(record->value.word) : -1;
}

int64_t AttributeNode::attributeInt64(const Attribute* record) {
  if (record->kind == kAttrInt64 || record->kind == kAttrInt32) return widen(record, false);
  return -1;
}

const Int32ListNode* AttributeNode::attributeInt32List(const Attribute* record) {
  return record->kind == kAttrInt32List ? record->value.int32List : nullptr;
}

// int32 counts as true when it is not zero. A text is compared without regard to case after
// leading blanks are skipped, but trailing blanks are kept: " Yes" is true and "yes " is false.
// Other kinds and words are false.
bool AttributeNode::attributeBool(const Attribute* record) {
  if (record->kind == kAttrInt32) return static_cast<uint32_t>(record->value.word) != 0;
  if (record->kind != kAttrStr || record->value.text == nullptr) return false;
  const char* t = record->value.text;
  while (gen_isspace(static_cast<unsigned char>(*t))) ++t;
  static const char* const kTrue[] = {"yes", "on", "1", "true"};
  for (const char* word : kTrue) {
    if (gen_strcasecmp(t, word) == 0) return true;
  }
  return false;
}

// Lists a str as one entry and a str_list as one per element; for another kind or an empty list it
// returns null and a count of 0. The caller frees the array. With copy the strings are the
// caller's too; without it they still belong to the record and must not be freed.
char** AttributeNode::attributeTextArray(const Attribute* record, bool copy, uint32_t* countOut) {
  *countOut = 0;
  uint32_t n = 0;
  if (record->kind == kAttrStr) {
    n = 1;
  } else if (record->kind == kAttrStrList) {
    for (const StrListNode* e = record->value.strList; e != nullptr; e = e->next) ++n;
  }
  if (n == 0) return nullptr;
  // The extra zeroed slot ends the array with a null pointer, so it can be walked without the
  // count.
  auto** array = static_cast<char**>(gen_calloc_hook(n + 1ull, sizeof(char*)));
  if (record->kind == kAttrStr) {
    array[0] = copy ? gen_strdup(record->value.text) : record->value.text;
  } else {
    uint32_t i = 0;
    for (const StrListNode* e = record->value.strList; e != nullptr; e = e->next) {
      array[i++] = copy ? gen_strdup(e->text) : e->text;
    }
  }
  *countOut = n;
  return array;
}
