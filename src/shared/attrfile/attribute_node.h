// The attribute tree: named nodes, each with an ordered array of typed, named
// attributes (str, int32, str_list, int32_list, int64) and a list of children
// indexed by name. Offers lookups and getters with defaults (and "required"
// forms that warn), adders and setters, removal, iteration, copy, merge,
// sorting and reordering of children, and the dotted full name of a node.
//
// Texts handed to setters are copied. Texts and list heads returned by getters
// are borrowed: each text is its own heap block, so it stays valid until that
// attribute is changed or removed or the node is deleted, whatever else is
// added. Results called "new" come from gen_calloc_hook and are released with
// gen_free_hook. Nothing is thread-safe.
#pragma once

#include <cstdint>

class SplayStringDupMap;

enum AttributeKind : uint8_t {
  kAttrStr = 0,
  kAttrInt32 = 1,
  kAttrStrList = 2,
  kAttrInt32List = 3,
  kAttrInt64 = 4,
};

// "str", "int32", "str_list", "int32_list", "int64"; "" for any other number.
const char* attributeKindName(uint32_t kind);

struct StrListNode {
  StrListNode* next;
  char* text;
};

struct Int32ListNode {
  Int32ListNode* next;
  int32_t value;
};

struct Attribute {
  uint8_t kind;
  char* name;
  union {
    uint64_t word;
    char* text;
    StrListNode* strList;
    Int32ListNode* int32List;
  } value;
  void* tail;  // last element of a list value
};

const StrListNode* listNodeNext(const StrListNode* element);
const Int32ListNode* listNodeNext(const Int32ListNode* element);
const char* strListNodeText(const StrListNode* element);

class AttributeNode {
 public:
  enum Flags : uint8_t {
    fileRoot = 0x80,
    openBlock = 0x40,
    reportedMissing = 0x20,
    hidden = 0x04,
  };

  explicit AttributeNode(const char* name);
  virtual ~AttributeNode();
  AttributeNode(const AttributeNode&) = delete;
  AttributeNode& operator=(const AttributeNode&) = delete;

  // Fields, in order.
  char* name;
  AttributeNode* parent = nullptr;
  AttributeNode* next = nullptr;
  AttributeNode* first = nullptr;
  AttributeNode* last = nullptr;
  uint8_t flags = 0;
  uint32_t count = 0;
  Attribute* attributes = nullptr;
  SplayStringDupMap* index;

  // Children.
  AttributeNode* addChild(const char* childName);
  AttributeNode* findChild(const char* childName) const;
  AttributeNode* findOrAddChild(const char* childName);
  AttributeNode* findChildPath(const char* name1, const char* name2) const;
  AttributeNode* findChildPath(const char* name1, const char* name2, const char* name3) const;
  AttributeNode* removeChild(AttributeNode* child, bool deleteIt);
  AttributeNode* removeChildNamed(const char* childName, bool deleteIt);
  AttributeNode* replaceChild(const char* childName);
  AttributeNode* firstChild(bool skipHidden) const;
  AttributeNode* nextSibling(bool skipHidden) const;
  uint32_t childCount(bool skipHidden) const;
  char* fullName(bool withFile) const;  // new text
  void sortChildren(const char* key1Name, const char* key2Name, bool ignoreCase, bool fallback);
  void sortChildrenByName();
  void moveChildrenToFront(const char* childName);
  static AttributeNode* clone(const AttributeNode* source);
  AttributeNode* addCopy(const AttributeNode* source, bool recursive, const char* childName);
  void mergeAttributes(const AttributeNode* source, bool overwrite);

  // Lookups.
  Attribute* findAttribute(const char* attrName) const;
  Attribute* findRequiredAttribute(const char* attrName, uint32_t kind);

  // Getters.
  const char* getStr(const char* attrName, const char* defaultValue) const;
  const char* getStrRequired(const char* attrName, const char* defaultValue);
  char* getStrRequiredQuoted(const char* attrName, const char* defaultValue);
  char* getStrRequiredEscaped(const char* attrName, const char* defaultValue);
  const char* getFileName(const char* attrName, const char* defaultValue) const;
  const char* getFileNameRequired(const char* attrName, const char* defaultValue);
  int32_t getInt32(const char* attrName, int32_t defaultValue) const;
  int32_t getInt32Required(const char* attrName, int32_t defaultValue);
  int32_t getInt32OrText(const char* attrName, int32_t defaultValue) const;
  int32_t getInt32OrTextRequired(const char* attrName, int32_t defaultValue);
  int64_t getInt64(const char* attrName, int64_t defaultValue, bool zeroExtend) const;
  int64_t getInt64Required(const char* attrName, int64_t defaultValue, bool zeroExtend);
  int64_t getInt64OrText(const char* attrName, int64_t defaultValue, bool zeroExtend) const;
  int64_t getInt64OrTextRequired(const char* attrName, int64_t defaultValue, bool zeroExtend);
  bool getBool(const char* attrName, bool defaultValue) const;
  bool getBoolRequired(const char* attrName, bool defaultValue);
  const StrListNode* getStrList(const char* attrName) const;
  const StrListNode* getStrListRequired(const char* attrName);
  const Int32ListNode* getInt32List(const char* attrName) const;
  const Int32ListNode* getInt32ListRequired(const char* attrName);
  bool hasAttribute(const char* attrName) const;

  // Getters on a child or grandchild (a missing node gives the default quietly).
  const char* getChildStrRequired(const char* child, const char* attrName, const char* defaultValue);
  const char* getChildStr(const char* child, const char* attrName, const char* defaultValue) const;
  int32_t getChildInt32Required(const char* child, const char* attrName, int32_t defaultValue);
  int32_t getChildInt32(const char* child, const char* attrName, int32_t defaultValue) const;
  int64_t getChildInt64Required(const char* child, const char* attrName, int64_t defaultValue);
  int64_t getChildInt64(const char* child, const char* attrName, int64_t defaultValue) const;
  bool getChildBool(const char* child, const char* attrName, bool defaultValue) const;
  const char* getGrandchildStrRequired(const char* child, const char* grandchild,
                                       const char* attrName, const char* defaultValue);
  int32_t getGrandchildInt32Required(const char* child, const char* grandchild,
                                     const char* attrName, int32_t defaultValue);
  int64_t getGrandchildInt64Required(const char* child, const char* grandchild,
                                     const char* attrName, int64_t defaultValue);

  // Adders (always a new record) and setters (first record of the name; false
  // when it had to be added).
  void addStr(const char* attrName, const char* text);
  void addInt32(const char* attrName, int32_t value);
  void addInt64(const char* attrName, int64_t value);
  void addStrList(const char* attrName, const char* text);
  void addInt32List(const char* attrName, int32_t value);
  bool setStr(const char* attrName, const char* text);
  bool appendStr(const char* attrName, const char* text);
  bool setInt32(const char* attrName, int32_t value);
  bool setInt64(const char* attrName, int64_t value);
  bool setStrList(const char* attrName, const char* text);
  bool appendStrList(const char* attrName, const char* text);
  bool setInt32List(const char* attrName, int32_t value);
  bool appendInt32List(const char* attrName, int32_t value);
  bool setStrListFrom(const char* attrName, const StrListNode* list);
  bool setInt32ListFrom(const char* attrName, const Int32ListNode* list);

  bool removeAttribute(const char* attrName);

  // Records and iteration.
  uint32_t attributeCount() const { return count; }
  Attribute* firstAttribute() const;
  Attribute* nextAttribute(const Attribute* record) const;
  static uint32_t attributeKind(const Attribute* record);
  static const char* attributeName(const Attribute* record);
  static const char* attributeStr(const Attribute* record);
  static int32_t attributeInt32(const Attribute* record);
  static int64_t attributeInt64(const Attribute* record);
  static const Int32ListNode* attributeInt32List(const Attribute* record);
  static bool attributeBool(const Attribute* record);
  // New null-terminated array of texts (copies when copy is set, else borrowed).
  static char** attributeTextArray(const Attribute* record, bool copy, uint32_t* countOut);

 private:
  Attribute* appendRecord(const char* attrName, uint8_t kind);
  // The first record of the name, reset to kind with its old value freed, or
  // a new record when there is none (existed tells which).
  Attribute* resetRecord(const char* attrName, uint8_t kind, bool* existed);
  void unlinkChild(AttributeNode* child, bool* wasInList);
  // A deep copy of source's records appended to this node's array.
  void copyRecordsOf(const AttributeNode* source);
  // Copies of source's descendants added under this node, leaving out skip
  // (with everything under it) wherever it stands.
  void copyChildrenOf(const AttributeNode* source, const AttributeNode* skip);
};
