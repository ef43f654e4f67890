/*
 * Turns trees of KzoNode into tagged bytes and back. Encoding recurses through encodeNode, which
 * writes a head (tag and type code), then the payload or the children. Decoding mirrors it: a
 * Decoder moves a cursor over bytes it does not own while node() builds the tree, and a failure at
 * any depth passes up until kzoDecode drops what was read so far. The type codes are bare numbers
 * on both sides, so a change in the encoder needs its match in the Decoder. The List and Map
 * factories set the element tags that the Decoder insists on.
 */
#include "KzoCodec.h"

#include <cstring>

namespace kuile::test {
namespace {

// The type takes the low four bits and the tag the high four. A high half of 15 announces that the
// tag is in the next byte, so tag 15 itself needs the long form: tag 2 type 1 is 0x21, tag 20 type
// 1 is 0xF1 0x14. One byte of tag holds at most 255.
void head(std::vector<uint8_t>& out, int tag, int type) {
  if (tag < 15) {
    out.push_back(static_cast<uint8_t>(tag * 16 + type));
  } else {
    out.push_back(static_cast<uint8_t>(0xF0 + type));
    out.push_back(static_cast<uint8_t>(tag & 0xFF));
  }
}

// Writes the low n bytes of v, most significant first: 300 in two bytes is 0x01 0x2C.
void big(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void integer(std::vector<uint8_t>& out, int tag, int64_t v) {
  // Zero is a type of its own with no payload, so the head is the whole field.
  if (v == 0) {
    head(out, tag, 12);
  } else if (v >= -128 && v < 128) {
    // The cast to unsigned keeps the two's complement bits, so cutting to the chosen width loses
    // nothing: -1 becomes the single byte 0xFF, while 128 is outside this range and takes two
    // bytes.
    head(out, tag, 0);
    big(out, static_cast<uint64_t>(v), 1);
  } else if (v >= -32768 && v < 32768) {
    head(out, tag, 1);
    big(out, static_cast<uint64_t>(v), 2);
  } else if (v >= -2147483648LL && v < 2147483648LL) {
    head(out, tag, 2);
    big(out, static_cast<uint64_t>(v), 4);
  } else {
    head(out, tag, 3);
    big(out, static_cast<uint64_t>(v), 8);
  }
}

void encodeNode(std::vector<uint8_t>& out, const KzoNode& n) {
  switch (n.kind) {
    case KzoNode::Kind::Int: integer(out, n.tag, n.integer); break;
    case KzoNode::Kind::Float: {
      head(out, n.tag, 4);
      float f = static_cast<float>(n.real);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      big(out, bits, 4);
      break;
    }
    case KzoNode::Kind::Double: {
      head(out, n.tag, 5);
      uint64_t bits;
      std::memcpy(&bits, &n.real, 8);
      big(out, bits, 8);
      break;
    }
    case KzoNode::Kind::Text:
      // The length is unsigned here, unlike an integer field: a text of 200 bytes still has a
      // one-byte length, and 256 is the first size to need four.
      if (n.text.size() <= 255) {
        head(out, n.tag, 6);
        big(out, n.text.size(), 1);
      } else {
        head(out, n.tag, 7);
        big(out, n.text.size(), 4);
      }
      out.insert(out.end(), n.text.begin(), n.text.end());
      break;
    case KzoNode::Kind::Bytes:
      head(out, n.tag, 13);
      // A second head gives the element type, a one-byte integer, before the length. Three bytes
      // under tag 2 begin 0x2D 0x00 0x00 0x03.
      head(out, 0, 0);
      integer(out, 0, static_cast<int64_t>(n.bytes.size()));
      out.insert(out.end(), n.bytes.begin(), n.bytes.end());
      break;
    case KzoNode::Kind::List:
      head(out, n.tag, 9);
      integer(out, 0, static_cast<int64_t>(n.children.size()));
      for (const KzoNode& c : n.children) encodeNode(out, c);
      break;
    case KzoNode::Kind::Map:
      head(out, n.tag, 8);
      // Children hold keys and values in turn, but the wire counts pairs: four children are
      // written as 2.
      integer(out, 0, static_cast<int64_t>(n.children.size() / 2));
      for (const KzoNode& c : n.children) encodeNode(out, c);
      break;
    case KzoNode::Kind::Struct:
      head(out, n.tag, 10);
      for (const KzoNode& c : n.children) encodeNode(out, c);
      // A struct carries no count; this end mark is what stops the reader.
      head(out, 0, 11);
      break;
  }
}

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> b) : b_(b) {}
  bool atEnd() const { return pos_ == b_.size(); }

  // Reads a head without moving, so that a struct's loop can look for the end mark first. The
  // outputs may be changed even when it answers false.
  bool peekHead(int& tag, int& type) const {
    if (pos_ >= b_.size()) return false;
    type = b_[pos_] & 0x0F;
    tag = b_[pos_] >> 4;
    if (tag == 15) {
      if (pos_ + 1 >= b_.size()) return false;
      tag = b_[pos_ + 1];
    }
    return true;
  }
  bool takeHead(int& tag, int& type) {
    if (!peekHead(tag, type)) return false;
    pos_ += (b_[pos_] >> 4) == 15 ? 2 : 1;
    return true;
  }
  bool take(size_t n, uint64_t& v) {
    // Comparing with what is left, rather than adding n to pos_, cannot overflow; it relies on
    // pos_ never passing the end.
    if (b_.size() - pos_ < n) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b_[pos_ + i];
    pos_ += n;
    return true;
  }
  bool intPayload(int type, int64_t& v) {
    uint64_t u;
    switch (type) {
      case 0:
        if (!take(1, u)) return false;
        // The narrowing cast restores the sign: 0xFF is read as 255 and becomes -1.
        v = static_cast<int8_t>(u);
        return true;
      case 1:
        if (!take(2, u)) return false;
        v = static_cast<int16_t>(u);
        return true;
      case 2:
        if (!take(4, u)) return false;
        v = static_cast<int32_t>(u);
        return true;
      case 3:
        if (!take(8, u)) return false;
        v = static_cast<int64_t>(u);
        return true;
      case 12: v = 0; return true;
      default: return false;
    }
  }
  // A count or length: an integer field with tag 0, not negative.
  bool count(int64_t& n) {
    int tag, type;
    return takeHead(tag, type) && tag == 0 && intPayload(type, n) && n >= 0;
  }
  bool raw(size_t n, const uint8_t*& p) {
    if (b_.size() - pos_ < n) return false;
    p = b_.data() + pos_;
    pos_ += n;
    return true;
  }

  bool node(KzoNode& n, int depth) {
    // Bounds the recursion, so deeply nested input is refused instead of using up the stack.
    // Top-level fields are at depth 0.
    if (depth > 64) return false;
    int type;
    if (!takeHead(n.tag, type)) return false;
    uint64_t u;
    const uint8_t* p;
    switch (type) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 12: n.kind = KzoNode::Kind::Int; return intPayload(type, n.integer);
      case 4: {
        if (!take(4, u)) return false;
        uint32_t bits = static_cast<uint32_t>(u);
        float f;
        std::memcpy(&f, &bits, 4);
        n.kind = KzoNode::Kind::Float;
        n.real = f;
        return true;
      }
      case 5:
        if (!take(8, u)) return false;
        n.kind = KzoNode::Kind::Double;
        std::memcpy(&n.real, &u, 8);
        return true;
      case 6:
      case 7:
        // The length must be read first, as raw() uses it. The text is then copied, so the node
        // does not depend on the input's lifetime.
        if (!take(type == 6 ? 1 : 4, u) || !raw(u, p)) return false;
        n.kind = KzoNode::Kind::Text;
        n.text.assign(reinterpret_cast<const char*>(p), u);
        return true;
      case 13: {
        int tag, inner;
        int64_t len;
        if (!takeHead(tag, inner) || tag != 0 || inner != 0 || !count(len) || !raw(static_cast<size_t>(len), p))
          return false;
        n.kind = KzoNode::Kind::Bytes;
        n.bytes.assign(p, p + len);
        return true;
      }
      case 8:
      case 9: {
        int64_t c;
        if (!count(c)) return false;
        n.kind = type == 9 ? KzoNode::Kind::List : KzoNode::Kind::Map;
        const int64_t items = type == 9 ? c : 2 * c;
        for (int64_t i = 0; i < items; ++i) {
          KzoNode e;
          if (!node(e, depth + 1)) return false;
          // List elements must have tag 0; in a map, even positions are keys (0) and odd ones
          // values (1), as encodeNode expects to find them.
          const int want = type == 9 ? 0 : static_cast<int>(i % 2);
          if (e.tag != want) return false;
          n.children.push_back(std::move(e));
        }
        return true;
      }
      case 10: {
        n.kind = KzoNode::Kind::Struct;
        for (;;) {
          int tag, t;
          // The end mark has to be caught here, because node() refuses type 11; that refusal is
          // also what rejects an end mark outside a struct.
          if (!peekHead(tag, t)) return false;
          if (t == 11) {
            takeHead(tag, t);
            return tag == 0;
          }
          KzoNode f;
          if (!node(f, depth + 1)) return false;
          n.children.push_back(std::move(f));
        }
      }
      default: return false;
    }
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

std::string kindName(KzoNode::Kind k) {
  // Indexed by the enum's value, so the order must follow KzoNode::Kind.
  static const char* names[] = {"int", "float", "double", "text", "bytes", "list", "map", "struct"};
  return names[static_cast<int>(k)];
}

}  // namespace

// The kind is left at its default, which is Int.
KzoNode KzoNode::Int(int tag, int64_t v) {
  KzoNode n;
  n.tag = tag;
  n.integer = v;
  return n;
}
KzoNode KzoNode::Text(int tag, std::string v) {
  KzoNode n;
  n.tag = tag;
  n.kind = Kind::Text;
  n.text = std::move(v);
  return n;
}
KzoNode KzoNode::Bytes(int tag, std::vector<uint8_t> v) {
  KzoNode n;
  n.tag = tag;
  n.kind = Kind::Bytes;
  n.bytes = std::move(v);
  return n;
}
KzoNode KzoNode::Double(int tag, double v) {
  KzoNode n;
  n.tag = tag;
  n.kind = Kind::Double;
  n.real = v;
  return n;
}
KzoNode KzoNode::Float(int tag, float v) {
  KzoNode n;
  n.tag = tag;
  n.kind = Kind::Float;
  // Widening to double is exact, so encodeNode's cast back gives the same float.
  n.real = v;
  return n;
}
KzoNode KzoNode::Struct(int tag, std::vector<KzoNode> fields) {
  KzoNode n;
  n.tag = tag;
  n.kind = Kind::Struct;
  n.children = std::move(fields);
  return n;
}
KzoNode KzoNode::List(int tag, std::vector<KzoNode> elements) {
  KzoNode n;
  n.tag = tag;
  n.kind = Kind::List;
  // Tags given by the caller are overwritten, since the Decoder refuses a list element with any
  // other tag.
  for (KzoNode& e : elements) e.tag = 0;
  n.children = std::move(elements);
  return n;
}
KzoNode KzoNode::Map(int tag, std::vector<std::pair<KzoNode, KzoNode>> entries) {
  KzoNode n;
  n.tag = tag;
  n.kind = Kind::Map;
  // Entries keep the caller's order, and duplicate keys are kept too.
  for (auto& [k, v] : entries) {
    k.tag = 0;
    v.tag = 1;
    n.children.push_back(std::move(k));
    n.children.push_back(std::move(v));
  }
  return n;
}

// With a repeated tag the first field wins. The pointer is into `fields` and lasts only as long as
// that vector is left unchanged.
const KzoNode* KzoNode::find(const std::vector<KzoNode>& fields, int tag) {
  for (const KzoNode& f : fields) {
    if (f.tag == tag) return &f;
  }
  return nullptr;
}

std::string KzoNode::debug() const {
  std::string s = std::to_string(tag) + ":" + kindName(kind) + "=";
  switch (kind) {
    case Kind::Int: s += std::to_string(integer); break;
    case Kind::Float:
    case Kind::Double: s += std::to_string(real); break;
    // The cut is at 40 bytes, not characters, so it can split a multibyte one.
    case Kind::Text: s += "\"" + (text.size() > 40 ? text.substr(0, 40) + "..." : text) + "\""; break;
    case Kind::Bytes: s += std::to_string(bytes.size()) + " bytes"; break;
    default: s += kzoDebug(children); break;
  }
  return s;
}

std::string kzoDebug(const std::vector<KzoNode>& fields) {
  std::string s = "{";
  for (size_t i = 0; i < fields.size(); ++i) s += (i ? ", " : "") + fields[i].debug();
  return s + "}";
}

std::vector<uint8_t> kzoEncode(const std::vector<KzoNode>& fields) {
  std::vector<uint8_t> out;
  for (const KzoNode& f : fields) encodeNode(out, f);
  return out;
}

// Empty input gives an empty vector, which differs from the nullopt of a failure. The loop ends
// because each node read takes at least its head's byte.
std::optional<std::vector<KzoNode>> kzoDecode(std::span<const uint8_t> bytes) {
  Decoder d(bytes);
  std::vector<KzoNode> fields;
  while (!d.atEnd()) {
    KzoNode n;
    if (!d.node(n, 0)) return std::nullopt;
    fields.push_back(std::move(n));
  }
  return fields;
}

}  // namespace kuile::test
