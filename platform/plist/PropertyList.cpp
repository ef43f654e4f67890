#include "platform/plist/PropertyList.h"

#include <plist/plist.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform {
namespace {

constexpr int64_t kEpoch2001 = kPlistEpoch2001;

// ---- Dates ----------------------------------------------------------------------------------------
//
// The library keeps a date as 32-bit seconds from 2001 (so anything outside late 1932 to early 2069
// comes back as one fixed date), turns a negative fraction round when reading binary, and rounds
// XML output up across a second. We therefore read and write every date's value ourselves: the
// library sees only stand-in dates whose whole seconds number them (0, 1, 2, ...), and each is
// swapped for the true value on the way in and out.

// The XML form: "YYYY-MM-DDTHH:MM:SSZ", whole seconds (a fraction is cut, never rounded up).
std::optional<std::string> xmlDateText(PlistDate date) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(date);
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss hms(secs - day);
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", y, static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return std::string(buf);
}

std::optional<PlistDate> dateFromXmlText(std::string_view t) {
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  auto num = [&](size_t at, size_t len, int& out) {
    if (at + len > t.size()) return false;
    out = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  if (t.size() < 20 || !num(0, 4, y) || t[4] != '-' || !num(5, 2, mo) || t[7] != '-' || !num(8, 2, d) || t[10] != 'T' ||
      !num(11, 2, h) || t[13] != ':' || !num(14, 2, mi) || t[16] != ':' || !num(17, 2, se)) {
    return std::nullopt;
  }
  // An optional fraction of a second, to microseconds.
  size_t pos = 19;
  int64_t us = 0;
  if (t[pos] == '.') {
    int64_t scale = 100000;
    for (++pos; pos < t.size() && t[pos] >= '0' && t[pos] <= '9'; ++pos, scale /= 10) us += (t[pos] - '0') * scale;
  }
  if (pos + 1 != t.size() || t[pos] != 'Z') return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  const auto at = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se);
  return PlistDate(duration_cast<microseconds>(at.time_since_epoch()) + microseconds(us));
}

// Dates met on the way, numbered as their stand-ins are.
using DateTable = std::vector<PlistDate>;

std::string standInText(size_t index) {
  return *xmlDateText(PlistDate(std::chrono::seconds(kEpoch2001 + static_cast<int64_t>(index))));
}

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

  // Found on the walk, for the reader's own handling (see readBinary).
  std::vector<uint64_t> dateOffsets;        // each reachable date object, once
  std::vector<uint64_t> emptyUtf16Offsets;  // strings of the UTF-16 form with no characters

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
        dateOffsets.push_back(off);
        return std::nullopt;
      case 0x4:
      case 0x5:
        if (!length(n) || !has(pos, n)) return "bad data or string length";
        return std::nullopt;
      case 0x6:
        if (!length(n) || n > end_ || !has(pos, n * 2)) return "bad string length";
        if (n == 0) emptyUtf16Offsets.push_back(off);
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
      default: return "unknown marker";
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

// Texts both forms can hold: UTF-8 without NUL (the library keeps strings as C strings).
bool checkText(const std::string& s) { return isValidUtf8(s) && s.find('\0') == std::string::npos; }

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

PlistResult<PlistValue> fromNode(plist_t node, size_t depth, bool xml, const DateTable& dates) {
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
      // The writer cannot hold a NUL; a value read with one could never be saved again, and every
      // later write of the store holding it would fail.
      if (!checkText(s)) return R::failure("string is not UTF-8 text without NUL");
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
      if (sec < 0 || usec != 0 || static_cast<size_t>(sec) >= dates.size()) return R::failure("bad date");
      return R::success(PlistValue(dates[static_cast<size_t>(sec)]));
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
        auto v = fromNode(item, depth + 1, xml, dates);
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
        auto v = fromNode(item, depth + 1, xml, dates);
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
    default: return R::failure("unexpected node type");
  }
}

PlistResult<PlistPtr> toNode(const PlistValue& v, size_t depth, DateTable& dates) {
  using R = PlistResult<PlistPtr>;
  if (depth > kPlistMaxDepth) return R::failure("nested too deeply");
  switch (v.type()) {
    case PlistValue::Type::Bool: return R::success(PlistPtr(plist_new_bool(*v.boolValue() ? 1 : 0)));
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
    case PlistValue::Type::Real: return R::success(PlistPtr(plist_new_real(*v.realValue())));
    case PlistValue::Type::String:
      if (!checkText(*v.string())) return R::failure("string is not UTF-8 text without NUL");
      return R::success(PlistPtr(plist_new_string(v.string()->c_str())));
    case PlistValue::Type::Data: {
      const auto& d = *v.data();
      return R::success(PlistPtr(plist_new_data(reinterpret_cast<const char*>(d.data()), d.size())));
    }
    case PlistValue::Type::Date: {
      if (dates.size() >= static_cast<size_t>(INT32_MAX)) return R::failure("too many dates");
      dates.push_back(*v.dateValue());
      return R::success(PlistPtr(plist_new_date(static_cast<int32_t>(dates.size() - 1), 0)));
    }
    case PlistValue::Type::Uid: return R::success(PlistPtr(plist_new_uid(v.uidValue()->value)));
    case PlistValue::Type::Array: {
      PlistPtr out(plist_new_array());
      for (const auto& item : *v.array()) {
        auto n = toNode(item, depth + 1, dates);
        if (!n) return n;
        plist_array_append_item(out.get(), n.value->release());
      }
      return R::success(std::move(out));
    }
    case PlistValue::Type::Dictionary: {
      PlistPtr out(plist_new_dict());
      for (const auto& [key, item] : *v.dictionary()) {
        if (!checkText(key)) return R::failure("key is not UTF-8 text without NUL");
        auto n = toNode(item, depth + 1, dates);
        if (!n) return n;
        plist_dict_set_item(out.get(), key.c_str(), n.value->release());
      }
      return R::success(std::move(out));
    }
  }
  return R::failure("unknown value");
}

// Every <date> element of XML input gets a stand-in; comments and character data are skipped,
// since a tag-like text inside them is no element.
PlistResult<std::string> swapXmlDates(std::string_view x, DateTable& dates) {
  using R = PlistResult<std::string>;
  std::string out;
  out.reserve(x.size());
  size_t i = 0;
  while (i < x.size()) {
    const size_t lt = x.find('<', i);
    if (lt == std::string_view::npos) break;
    const std::string_view rest = x.substr(lt);
    size_t skipTo = std::string_view::npos;
    if (rest.starts_with("<!--")) {
      const size_t end = x.find("-->", lt + 4);
      skipTo = end == std::string_view::npos ? x.size() : end + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      const size_t end = x.find("]]>", lt + 9);
      skipTo = end == std::string_view::npos ? x.size() : end + 3;
    } else if (rest.starts_with("<date") && rest.size() > 5 &&
               (rest[5] == '>' || rest[5] == '/' || std::isspace(static_cast<unsigned char>(rest[5])))) {
      const size_t close = x.find('>', lt);
      if (close == std::string_view::npos || x[close - 1] == '/') return R::failure("bad date");
      const size_t start = close + 1;
      const size_t end = x.find("</date>", start);
      if (end == std::string_view::npos) return R::failure("unterminated date");
      const auto date = dateFromXmlText(x.substr(start, end - start));
      if (!date) return R::failure("bad date");
      out.append(x.substr(i, lt - i));
      out += "<date>" + standInText(dates.size());
      dates.push_back(*date);
      i = end;
      continue;
    }
    if (skipTo == std::string_view::npos) skipTo = lt + 1;
    out.append(x.substr(i, skipTo - i));
    i = skipTo;
  }
  out.append(x.substr(std::min(i, x.size())));
  return R::success(std::move(out));
}

// Written XML: each stand-in's text becomes its date's text.
PlistResult<std::string> fillXmlDates(std::string_view x, const DateTable& dates) {
  using R = PlistResult<std::string>;
  std::string out;
  size_t i = 0;
  for (;;) {
    const size_t open = x.find("<date>", i);
    if (open == std::string_view::npos) break;
    const size_t start = open + 6;
    const size_t end = x.find("</date>", start);
    if (end == std::string_view::npos) return R::failure("could not write dates");
    const auto standIn = dateFromXmlText(x.substr(start, end - start));
    const int64_t index =
        standIn ? std::chrono::floor<std::chrono::seconds>(*standIn).time_since_epoch().count() - kEpoch2001 : -1;
    if (index < 0 || static_cast<size_t>(index) >= dates.size()) return R::failure("could not write dates");
    const auto text = xmlDateText(dates[static_cast<size_t>(index)]);
    if (!text) return R::failure("date out of range for the XML form (years 0 to 9999)");
    out.append(x.substr(i, start - i));
    out += *text;
    i = end;
  }
  out.append(x.substr(i));
  return R::success(std::move(out));
}

// Written binary: each date object holds its stand-in's number; put the true seconds there.
std::optional<std::string> fillBinaryDates(std::vector<uint8_t>& b, const DateTable& dates) {
  BinaryCheck check(b);
  if (auto err = check.run()) return "could not write dates: " + *err;
  for (const uint64_t off : check.dateOffsets) {
    uint64_t bits = 0;
    for (int i = 1; i <= 8; ++i) bits = (bits << 8) | b[off + i];
    double standIn;
    std::memcpy(&standIn, &bits, sizeof standIn);
    if (!(standIn >= 0) || standIn >= static_cast<double>(dates.size()) || standIn != std::floor(standIn)) {
      return "could not write dates";
    }
    const double seconds = plistSecondsSince2001(dates[static_cast<size_t>(standIn)]);
    std::memcpy(&bits, &seconds, sizeof bits);
    for (int i = 8; i >= 1; --i, bits >>= 8) b[off + i] = static_cast<uint8_t>(bits);
  }
  return std::nullopt;
}

}  // namespace

PlistResult<PlistValue> readPropertyList(std::span<const uint8_t> bytes) {
  using R = PlistResult<PlistValue>;
  if (bytes.empty()) return R::failure("empty input");
  if (bytes.size() > kPlistMaxBytes) return R::failure("input too large");
  const bool binary = bytes.size() >= 8 && std::memcmp(bytes.data(), "bplist", 6) == 0;
  DateTable dates;
  std::vector<uint8_t> copy;
  plist_t root = nullptr;
  if (binary) {
    BinaryCheck check(bytes);
    if (auto err = check.run()) return R::failure("damaged binary property list: " + *err);
    copy.assign(bytes.begin(), bytes.end());
    for (const uint64_t off : check.dateOffsets) {
      uint64_t bits = 0;
      for (int i = 1; i <= 8; ++i) bits = (bits << 8) | copy[off + i];
      double seconds;
      std::memcpy(&seconds, &bits, sizeof seconds);
      const auto date = plistDateFromSeconds2001(seconds);
      if (!date) return R::failure("date out of range");
      const double standIn = static_cast<double>(dates.size());
      dates.push_back(*date);
      std::memcpy(&bits, &standIn, sizeof bits);
      for (int i = 8; i >= 1; --i, bits >>= 8) copy[off + i] = static_cast<uint8_t>(bits);
    }
    // The library refuses an empty UTF-16 string; the same string in the one-byte form reads.
    for (const uint64_t off : check.emptyUtf16Offsets) copy[off] = static_cast<uint8_t>(0x50 | (copy[off] & 0x0F));
    // In a damaged file objects can overlap, so the changed bytes may belong to another object
    // too: the library gets the copy only once it passes the same checks.
    if (!check.dateOffsets.empty() || !check.emptyUtf16Offsets.empty()) {
      BinaryCheck again(copy);
      if (auto err = again.run()) return R::failure("damaged binary property list: " + *err);
      if (again.dateOffsets != check.dateOffsets)
        return R::failure("damaged binary property list: overlapping objects");
    }
    plist_from_bin(reinterpret_cast<const char*>(copy.data()), static_cast<uint32_t>(copy.size()), &root);
  } else {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto err = checkXmlDepth(text)) return R::failure("damaged XML property list: " + *err);
    auto swapped = swapXmlDates(text, dates);
    if (!swapped) return R::failure(swapped.error);
    plist_from_xml(swapped.value->data(), static_cast<uint32_t>(swapped.value->size()), &root);
  }
  if (!root) return R::failure("not a property list");
  PlistPtr owner(root);
  return fromNode(root, 0, !binary, dates);
}

PlistResult<PlistValue> readPropertyList(std::string_view bytes) {
  return readPropertyList(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

PlistResult<std::vector<uint8_t>> writePropertyList(const PlistValue& value, PlistFormat format) {
  using R = PlistResult<std::vector<uint8_t>>;
  DateTable dates;
  auto node = toNode(value, 0, dates);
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
  if (dates.empty()) return R::success(std::move(bytes));
  if (format == PlistFormat::Binary) {
    if (auto err = fillBinaryDates(bytes, dates)) return R::failure(*err);
    return R::success(std::move(bytes));
  }
  auto text = fillXmlDates(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), dates);
  if (!text) return R::failure(text.error);
  return R::success(std::vector<uint8_t>(text.value->begin(), text.value->end()));
}

}  // namespace platform
