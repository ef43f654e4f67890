#include "platform/json/Json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace platform {
namespace {

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void writeString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '/':
        // "</script>" inside a page's script must not close the element.
        if (i > 0 && s[i - 1] == '<') out += "\\/"; else out += '/';
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
                   (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
          // U+2028 and U+2029 end a line in older script engines.
          out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void writeNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no NaN or infinity
    return;
  }
  if (d == std::floor(d) && std::fabs(d) < 9.007199254740992e15) {
    out += std::to_string(static_cast<long long>(d));
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

class Reader {
 public:
  Reader(std::string_view text, Json::Limits limits) : s_(text), limits_(limits) {}

  std::variant<Json, Json::ParseError> run() {
    if (s_.size() > limits_.maxBytes) return Json::ParseError{0, "text too long"};
    Json v;
    if (!value(v, 0)) return Json::ParseError{pos_, error_};
    skipSpace();
    if (pos_ != s_.size()) return Json::ParseError{pos_, "unexpected text after the value"};
    return v;
  }

 private:
  bool fail(const char* message) {
    if (error_.empty()) error_ = message;
    return false;
  }
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return fail("unknown literal");
    pos_ += word.size();
    return true;
  }

  bool value(Json& out, std::size_t depth) {
    if (depth > limits_.maxDepth) return fail("nesting too deep");
    skipSpace();
    if (pos_ >= s_.size()) return fail("unexpected end");
    const char c = s_[pos_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      std::string str;
      if (!string(str)) return false;
      out = Json(std::move(str));
      return true;
    }
    if (c == 't') { out = Json(true); return literal("true"); }
    if (c == 'f') { out = Json(false); return literal("false"); }
    if (c == 'n') { out = Json(); return literal("null"); }
    return number(out);
  }

  bool number(Json& out) {
    const std::size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    auto digits = [&] {
      const std::size_t b = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ > b;
    };
    if (!digits()) return fail("bad number");
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return fail("bad number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return fail("bad number");
    }
    double d = 0;
    const auto r = std::from_chars(s_.data() + start, s_.data() + pos_, d);
    if (r.ec != std::errc()) return fail("bad number");
    out = Json(d);
    return true;
  }

  bool hex4(uint32_t& cp) {
    if (pos_ + 4 > s_.size()) return fail("bad escape");
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[pos_++];
      cp <<= 4;
      if (h >= '0' && h <= '9') cp |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') cp |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') cp |= static_cast<uint32_t>(h - 'A' + 10);
      else return fail("bad escape");
    }
    return true;
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) break;
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t lo;
            if (s_.substr(pos_, 2) != "\\u") return fail("lone surrogate");
            pos_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return fail("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("lone surrogate");
          }
          appendUtf8(out, cp);
          break;
        }
        default: return fail("bad escape");
      }
    }
    return fail("unterminated string");
  }

  bool array(Json& out, std::size_t depth) {
    ++pos_;
    Json::Array a;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out = Json(std::move(a));
      return true;
    }
    for (;;) {
      Json v;
      if (!value(v, depth + 1)) return false;
      a.push_back(std::move(v));
      skipSpace();
      if (pos_ >= s_.size()) return fail("unexpected end");
      if (s_[pos_] == ',') { ++pos_; continue; }
      if (s_[pos_] == ']') { ++pos_; break; }
      return fail("expected ',' or ']'");
    }
    out = Json(std::move(a));
    return true;
  }

  bool object(Json& out, std::size_t depth) {
    ++pos_;
    Json::Object o;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out = Json(std::move(o));
      return true;
    }
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a member name");
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
      ++pos_;
      Json v;
      if (!value(v, depth + 1)) return false;
      o[std::move(key)] = std::move(v);
      skipSpace();
      if (pos_ >= s_.size()) return fail("unexpected end");
      if (s_[pos_] == ',') { ++pos_; continue; }
      if (s_[pos_] == '}') { ++pos_; break; }
      return fail("expected ',' or '}'");
    }
    out = Json(std::move(o));
    return true;
  }

  std::string_view s_;
  Json::Limits limits_;
  std::size_t pos_ = 0;
  std::string error_;
};

void write(std::string& out, const Json& v, bool pretty, int indent) {
  auto newline = [&](int level) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  if (v.isNull()) out += "null";
  else if (auto b = v.asBool()) out += *b ? "true" : "false";
  else if (auto d = v.asNumber()) writeNumber(out, *d);
  else if (auto s = v.asString()) writeString(out, *s);
  else if (auto a = v.asArray()) {
    out += '[';
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i) out += ',';
      newline(indent + 1);
      write(out, (*a)[i], pretty, indent + 1);
    }
    if (!a->empty()) newline(indent);
    out += ']';
  } else if (auto o = v.asObject()) {
    out += '{';
    bool first = true;
    for (const auto& [k, val] : *o) {
      if (!first) out += ',';
      first = false;
      newline(indent + 1);
      writeString(out, k);
      out += pretty ? " : " : ":";
      write(out, val, pretty, indent + 1);
    }
    if (!o->empty()) newline(indent);
    out += '}';
  }
}

}  // namespace

const Json* Json::find(std::string_view key) const {
  const Object* o = asObject();
  if (!o) return nullptr;
  const auto it = o->find(std::string(key));
  return it == o->end() ? nullptr : &it->second;
}

const Json* Json::at(std::size_t index) const {
  const Array* a = asArray();
  if (!a || index >= a->size()) return nullptr;
  return &(*a)[index];
}

std::string Json::dump(bool pretty) const {
  std::string out;
  write(out, *this, pretty, 0);
  return out;
}

std::variant<Json, Json::ParseError> Json::parse(std::string_view text, Limits limits) {
  return Reader(text, limits).run();
}

std::optional<Json> Json::tryParse(std::string_view text) {
  auto r = parse(text);
  if (auto* v = std::get_if<Json>(&r)) return std::move(*v);
  return std::nullopt;
}

std::string jsonQuote(std::string_view text) {
  std::string out;
  writeString(out, text);
  return out;
}

}  // namespace platform
