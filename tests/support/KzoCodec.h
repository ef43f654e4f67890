#pragma once
// A second, independent Kzo codec for tests and test peers (the fake push server). It is written from the
// wire format alone and shares no code with push/kzo, so a fault in one shows against the other.
// It decodes any well-formed Kzo run into a tree of nodes without knowing the message, and encodes such a
// tree with the smallest integer forms, as the client does.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kuile::test {

struct KzoNode {
  enum class Kind { Int, Float, Double, Text, Bytes, List, Map, Struct };
  int tag = 0;
  Kind kind = Kind::Int;
  int64_t integer = 0;
  double real = 0;
  std::string text;
  std::vector<uint8_t> bytes;
  // List: the elements (tag 0). Map: key (tag 0), value (tag 1), key, value, ... Struct: its fields.
  std::vector<KzoNode> children;

  bool operator==(const KzoNode&) const = default;
  // A readable form for test failure messages.
  std::string debug() const;

  static KzoNode Int(int tag, int64_t v);
  static KzoNode Text(int tag, std::string v);
  static KzoNode Bytes(int tag, std::vector<uint8_t> v);
  static KzoNode Double(int tag, double v);
  static KzoNode Float(int tag, float v);
  static KzoNode Struct(int tag, std::vector<KzoNode> fields);
  static KzoNode List(int tag, std::vector<KzoNode> elements);  // element tags become 0
  static KzoNode Map(int tag, std::vector<std::pair<KzoNode, KzoNode>> entries);
  // The field with this tag among `fields`, or nullptr.
  static const KzoNode* find(const std::vector<KzoNode>& fields, int tag);
};

std::string kzoDebug(const std::vector<KzoNode>& fields);

// The fields as a top-level message: no structure begin or end around them.
std::vector<uint8_t> kzoEncode(const std::vector<KzoNode>& fields);
// Every field of a top-level message, up to the end of the input; nothing when the input is not
// well-formed (truncated, a bad type code, a stray structure end, a negative count).
std::optional<std::vector<KzoNode>> kzoDecode(std::span<const uint8_t> bytes);

}  // namespace kuile::test
