#include "platform/plist/PropertyList.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform {
namespace {

// Seconds between 1970-01-01 and 2001-01-01, the epoch of the file forms.
constexpr int64_t kEpoch2001 = 978307200;

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// ---- Checks on binary input before the library walks it ----------------------------------------
//
// The library parses recursively and copies a shared object once per reference, so a small file
// could nest deep enough to exhaust the stack or expand exponentially. This walk reads only the
// table and the container markers, iteratively, and refuses such files up front.

class BinaryCheck {
 public:
  explicit BinaryCheck(std::span<const uint8_t> b) : b_(b) {}

  std::optional<std::string> run() {
    if (b_.size() < 8 + 32 || std::memcmp(b_.data(), "bplist00", 8) != 0) return "not a binary property list";
    const uint8_t* t = b_.data() + b_.size() - 32;
    offsetSize_ = t[6];
    refSize_ = t[7];
    count_ = be(t + 8, 8);
    const uint64_t top = be(t + 16, 8);
    tableOffset_ = be(t + 24, 8);
    end_ = b_.size() - 32;
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return "bad trailer sizes";
    if (count_ == 0 || top >= count_) return "bad object count";
    if (tableOffset_ < 8 || tableOffset_ > end_) return "bad offset table position";
    if (count_ > (end_ - tableOffset_) / offsetSize_) return "offset table runs past the end";

    state_.assign(count_, 0);
    nodes_.assign(count_, 0);
    struct Frame {
      uint64_t obj;
      uint64_t next;  // index of the next child to visit
      uint64_t children;
      uint64_t refsAt;
      uint64_t keys;  // a dictionary's first `keys` children are its keys
      uint64_t nodes;
    };
    std::vector<Frame> stack;
    auto enter = [&](uint64_t obj) -> std::optional<std::string> {
      if (stack.size() >= kPlistMaxDepth) return "nested too deeply";
      uint64_t children = 0, refsAt = 0;
      bool dict = false;
      if (auto err = inspect(obj, children, refsAt, dict)) return err;
      state_[obj] = 1;
      stack.push_back(Frame{obj, 0, children, refsAt, dict ? children / 2 : 0, 1});
      return std::nullopt;
    };
    if (auto err = enter(top)) return err;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.children) {
        state_[f.obj] = 2;
        nodes_[f.obj] = f.nodes;
        const uint64_t done = f.nodes;
        stack.pop_back();
        if (!stack.empty()) addNodes(stack.back().nodes, done);
        continue;
      }
      const uint64_t child = be(b_.data() + f.refsAt + f.next * refSize_, refSize_);
      const bool isKey = f.next < f.keys;
      ++f.next;
      if (child >= count_) return "reference out of range";
      if (isKey) {
        if (auto err = checkKey(child)) return err;
      }
      if (state_[child] == 1) return "object refers to itself";
      if (state_[child] == 2) {
        addNodes(f.nodes, nodes_[child]);
        continue;
      }
      if (auto err = enter(child)) return err;
    }
    if (nodes_[top] > kPlistMaxValues) return "too many values";
    return std::nullopt;
  }

 private:
  static uint64_t be(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
  }
  static void addNodes(uint64_t& into, uint64_t more) {
    into = (into + more > kPlistMaxValues + 1) ? kPlistMaxValues + 1 : into + more;
  }
  bool has(uint64_t pos, uint64_t len) const { return pos <= end_ && len <= end_ - pos; }

  // Bounds-checks one object; for containers gives the number of child references and where
  // they start.
  // Reads the element count after a marker with low nibble `info`, advancing `pos`.
  bool length(uint8_t info, uint64_t& pos, uint64_t& n) const {
    if (info != 0x0F) {
      n = info;
      return true;
    }
    if (!has(pos, 1)) return false;
    const uint8_t m = b_[pos];
    if ((m >> 4) != 0x1 || (m & 0x0F) > 3) return false;
    const size_t width = size_t{1} << (m & 0x0F);
    if (!has(pos + 1, width)) return false;
    n = be(b_.data() + pos + 1, width);
    pos += 1 + width;
    return true;
  }

  uint64_t offsetOf(uint64_t obj) const { return be(b_.data() + tableOffset_ + obj * offsetSize_, offsetSize_); }

  // Keys must be text without NUL: the library aborts on a key whose length and C length differ.
  std::optional<std::string> checkKey(uint64_t obj) const {
    const uint64_t off = offsetOf(obj);
    if (off < 8 || off >= end_) return "object offset out of range";
    const uint8_t kind = b_[off] >> 4;
    uint64_t pos = off + 1, n = 0;
    if (kind != 0x5 && kind != 0x6) return "dictionary key is not text";
    const uint64_t unit = kind == 0x5 ? 1 : 2;
    if (!length(b_[off] & 0x0F, pos, n) || n > end_ || !has(pos, n * unit)) return "bad key length";
    for (uint64_t i = 0; i < n; ++i) {
      const bool nul = unit == 1 ? b_[pos + i] == 0 : (b_[pos + 2 * i] == 0 && b_[pos + 2 * i + 1] == 0);
      if (nul) return "dictionary key holds a NUL";
    }
    return std::nullopt;
  }

  std::optional<std::string> inspect(uint64_t obj, uint64_t& children, uint64_t& refsAt, bool& dict) {
    const uint64_t off = offsetOf(obj);
    if (off < 8 || off >= end_) return "object offset out of range";
    const uint8_t marker = b_[off];
    const uint8_t kind = marker >> 4, info = marker & 0x0F;
    uint64_t pos = off + 1;
    auto length = [&](uint64_t& n) { return this->length(info, pos, n); };
    uint64_t n = 0;
    switch (kind) {
      case 0x0:
        if (info == 0x0 || info == 0x8 || info == 0x9 || info == 0xF) return std::nullopt;
        return "unknown marker";
      case 0x1:
        if (info > 4 || !has(pos, uint64_t{1} << info)) return "bad integer";
        return std::nullopt;
      case 0x2:
        if ((info != 2 && info != 3) || !has(pos, uint64_t{1} << info)) return "bad real";
        return std::nullopt;
      case 0x3:
        if (info != 3 || !has(pos, 8)) return "bad date";
        return std::nullopt;
      case 0x4:
      case 0x5:
        if (!length(n) || !has(pos, n)) return "bad data or string length";
        return std::nullopt;
      case 0x6:
        if (!length(n) || n > end_ || !has(pos, n * 2)) return "bad string length";
        return std::nullopt;
      case 0x8:
        if (!has(pos, uint64_t{info} + 1)) return "bad uid";
        return std::nullopt;
      case 0xA:
      case 0xC:
      case 0xD: {
        if (!length(n)) return "bad container length";
        const uint64_t refs = kind == 0xD ? 2 : 1;
        if (n > end_ / refSize_ / refs || !has(pos, n * refs * refSize_)) return "container runs past the end";
        children = n * refs;
        refsAt = pos;
        dict = kind == 0xD;
        return std::nullopt;
      }
      default:
        return "unknown marker";
    }
  }

  std::span<const uint8_t> b_;
  uint8_t offsetSize_ = 0, refSize_ = 0;
  uint64_t count_ = 0, tableOffset_ = 0, end_ = 0;
  std::vector<uint8_t> state_;  // 0 unseen, 1 on the walk, 2 done
  std::vector<uint64_t> nodes_;
};

// The XML reader recurses per element; count container nesting before handing it over. Anything
// that merely looks like an opening tag counts, so the estimate errs on the safe side.
std::optional<std::string> checkXmlDepth(std::string_view x) {
  size_t depth = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] != '<') continue;
    const std::string_view rest = x.substr(i + 1);
    const bool closing = !rest.empty() && rest[0] == '/';
    const std::string_view name = closing ? rest.substr(1) : rest;
    size_t len = 0;
    if (name.starts_with("array")) len = 5;
    else if (name.starts_with("dict")) len = 4;
    else continue;
    const char after = name.size() > len ? name[len] : '\0';
    if (after == '/' && !closing) continue;  // <array/> is empty
    if (after != '>' && after != ' ' && after != '\t' && after != '\n' && after != '\r') continue;
    if (closing) {
      if (depth > 0) --depth;
    } else if (++depth > kPlistMaxDepth) {
      return "nested too deeply";
    }
  }
  return std::nullopt;
}

// The library's own integer holds 64 bits; only its XML form tells whether a value with the top
// bit set was an unsigned number above INT64_MAX or a negative one.
bool isLargeUnsigned(plist_t node) {
  PlistPtr copy(plist_copy(node));
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(copy.get(), &xml, &len);
  if (!xml) return false;
  const bool negative = std::string_view(xml, len).find("<integer>-") != std::string_view::npos;
  plist_to_xml_free(xml);
  return !negative;
}

PlistResult<PlistValue> fromNode(plist_t node, size_t depth, bool xml) {
  using R = PlistResult<PlistValue>;
  if (depth > kPlistMaxDepth) return R::failure("nested too deeply");
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return R::success(PlistValue(b != 0));
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      if (u > static_cast<uint64_t>(INT64_MAX) && isLargeUnsigned(node)) return R::success(PlistValue(u));
      return R::success(PlistValue(static_cast<int64_t>(u)));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return R::success(PlistValue(d));
    }
    case PLIST_STRING: {
      uint64_t len = 0;
      const char* p = plist_get_string_ptr(node, &len);
      std::string s = p ? std::string(p, len) : std::string();
      if (!isValidUtf8(s)) return R::failure("string is not UTF-8");
      return R::success(PlistValue(std::move(s)));
    }
    case PLIST_DATA: {
      uint64_t len = 0;
      const char* p = plist_get_data_ptr(node, &len);
      const auto* u = reinterpret_cast<const uint8_t*>(p);
      return R::success(PlistValue(p ? PlistValue::Data(u, u + len) : PlistValue::Data()));
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      const int64_t us = (int64_t{sec} + kEpoch2001) * 1000000 + usec;
      return R::success(PlistValue(PlistDate(std::chrono::microseconds(us))));
    }
    case PLIST_UID: {
      uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return R::success(PlistValue(PlistUid{u}));
    }
    case PLIST_ARRAY: {
      PlistValue::Array out;
      const uint32_t n = plist_array_get_size(node);
      out.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        plist_t item = plist_array_get_item(node, i);
        if (!item) return R::failure("missing array item");
        auto v = fromNode(item, depth + 1, xml);
        if (!v) return v;
        out.push_back(std::move(*v.value));
      }
      return R::success(PlistValue(std::move(out)));
    }
    case PLIST_DICT: {
      PlistValue::Dictionary out;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (!it) return R::failure("cannot walk dictionary");
      std::optional<std::string> err;
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
          std::free(key);
          break;
        }
        std::string k = key ? key : "";
        std::free(key);
        if (!isValidUtf8(k)) {
          err = "key is not UTF-8";
          break;
        }
        auto v = fromNode(item, depth + 1, xml);
        if (!v) {
          err = v.error;
          break;
        }
        out.emplace(std::move(k), std::move(*v.value));
      }
      std::free(it);
      if (err) return R::failure(*err);
      // The XML form writes a UID as a dictionary with the one key "CF$UID".
      if (xml && out.size() == 1) {
        auto u = out.begin()->first == "CF$UID" ? out.begin()->second.uint64Value() : std::nullopt;
        if (u && *u <= UINT32_MAX) return R::success(PlistValue(PlistUid{*u}));
      }
      return R::success(PlistValue(std::move(out)));
    }
    default:
      return R::failure("unexpected node type");
  }
}

PlistResult<PlistPtr> toNode(const PlistValue& v, size_t depth) {
  using R = PlistResult<PlistPtr>;
  if (depth > kPlistMaxDepth) return R::failure("nested too deeply");
  auto checkText = [](const std::string& s) {
    return isValidUtf8(s) && s.find('\0') == std::string::npos;
  };
  switch (v.type()) {
    case PlistValue::Type::Bool:
      return R::success(PlistPtr(plist_new_bool(*v.boolValue() ? 1 : 0)));
    case PlistValue::Type::Integer: {
      if (auto i = v.int64Value()) return R::success(PlistPtr(plist_new_uint(static_cast<uint64_t>(*i))));
      // Only a node parsed from text is marked as unsigned above INT64_MAX by the library.
      char xml[96];
      const int n = std::snprintf(xml, sizeof xml, "<plist version=\"1.0\"><integer>%llu</integer></plist>",
                                  static_cast<unsigned long long>(*v.uint64Value()));
      plist_t node = nullptr;
      plist_from_xml(xml, static_cast<uint32_t>(n), &node);
      if (!node) return R::failure("cannot make unsigned integer");
      return R::success(PlistPtr(node));
    }
    case PlistValue::Type::Real:
      return R::success(PlistPtr(plist_new_real(*v.realValue())));
    case PlistValue::Type::String:
      if (!checkText(*v.string())) return R::failure("string is not UTF-8 text without NUL");
      return R::success(PlistPtr(plist_new_string(v.string()->c_str())));
    case PlistValue::Type::Data: {
      const auto& d = *v.data();
      return R::success(PlistPtr(plist_new_data(reinterpret_cast<const char*>(d.data()), d.size())));
    }
    case PlistValue::Type::Date: {
      const int64_t us = v.dateValue()->time_since_epoch().count() - kEpoch2001 * 1000000;
      int64_t sec = us / 1000000, usec = us % 1000000;
      if (usec < 0) usec += 1000000, sec -= 1;
      if (sec < INT32_MIN || sec > INT32_MAX) return R::failure("date out of range");
      return R::success(PlistPtr(plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(usec))));
    }
    case PlistValue::Type::Uid:
      return R::success(PlistPtr(plist_new_uid(v.uidValue()->value)));
    case PlistValue::Type::Array: {
      PlistPtr out(plist_new_array());
      for (const auto& item : *v.array()) {
        auto n = toNode(item, depth + 1);
        if (!n) return n;
        plist_array_append_item(out.get(), n.value->release());
      }
      return R::success(std::move(out));
    }
    case PlistValue::Type::Dictionary: {
      PlistPtr out(plist_new_dict());
      for (const auto& [key, item] : *v.dictionary()) {
        if (!checkText(key)) return R::failure("key is not UTF-8 text without NUL");
        auto n = toNode(item, depth + 1);
        if (!n) return n;
        plist_dict_set_item(out.get(), key.c_str(), n.value->release());
      }
      return R::success(std::move(out));
    }
  }
  return R::failure("unknown value");
}

}  // namespace

PlistResult<PlistValue> readPropertyList(std::span<const uint8_t> bytes) {
  using R = PlistResult<PlistValue>;
  if (bytes.empty()) return R::failure("empty input");
  if (bytes.size() > kPlistMaxBytes) return R::failure("input too large");
  const auto* chars = reinterpret_cast<const char*>(bytes.data());
  const auto len = static_cast<uint32_t>(bytes.size());
  plist_t root = nullptr;
  const bool binary = bytes.size() >= 8 && std::memcmp(chars, "bplist", 6) == 0;
  if (binary) {
    if (auto err = BinaryCheck(bytes).run()) return R::failure("damaged binary property list: " + *err);
    plist_from_bin(chars, len, &root);
  } else {
    if (auto err = checkXmlDepth(std::string_view(chars, len))) return R::failure("damaged XML property list: " + *err);
    plist_from_xml(chars, len, &root);
  }
  if (!root) return R::failure("not a property list");
  PlistPtr owner(root);
  return fromNode(root, 0, !binary);
}

PlistResult<PlistValue> readPropertyList(std::string_view bytes) {
  return readPropertyList(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

PlistResult<std::vector<uint8_t>> writePropertyList(const PlistValue& value, PlistFormat format) {
  using R = PlistResult<std::vector<uint8_t>>;
  auto node = toNode(value, 0);
  if (!node) return R::failure(node.error);
  char* out = nullptr;
  uint32_t len = 0;
  if (format == PlistFormat::Binary) {
    plist_to_bin(node.value->get(), &out, &len);
  } else {
    plist_to_xml(node.value->get(), &out, &len);
  }
  if (!out) return R::failure("could not write property list");
  std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(out), reinterpret_cast<uint8_t*>(out) + len);
  if (format == PlistFormat::Binary) plist_to_bin_free(out);
  else plist_to_xml_free(out);
  return R::success(std::move(bytes));
}

}  // namespace platform
