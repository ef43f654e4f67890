#include "platform/json/Json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace platform {
namespace {

// Characters that need no escape are copied in runs, not one by one.
void writeString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the characters not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u >= 0x20 && u != '"' && u != '\\' && u != '/' && u != 0xE2) continue;
    char buf[8];
    const char* escape = nullptr;
    std::size_t skip = 0;
    switch (u) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '/':
        // "</script>" inside a page's script must not close the element.
        if (i == 0 || s[i - 1] != '<') continue;
        escape = "\\/";
        break;
      case 0xE2:
        // U+2028 and U+2029 end a line in older script engines.
        if (i + 2 >= s.size() || s[i + 1] != '\x80' || (s[i + 2] != '\xA8' && s[i + 2] != '\xA9')) continue;
        escape = s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        skip = 2;
        break;
      default: std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u)); escape = buf;
    }
    out.append(s.data() + run, i - run);
    out += escape;
    i += skip;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void writeNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no NaN or infinity
    return;
  }
  if (d == std::floor(d) && std::fabs(d) < 9.007199254740992e15) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, static_cast<long long>(d)).ptr);
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

// Containers nest at most `maxDepth` levels below the top value. Counted before parsing, so the
// error names the place of the bracket that went too deep.
std::optional<Json::ParseError> checkDepth(std::string_view s, std::size_t maxDepth) {
  std::size_t open = 0;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == ']' || c == '}') {
      if (open > 0) --open;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':') continue;
    // Any other token is a value at depth `open`.
    if (open > maxDepth) return Json::ParseError{i, "nesting too deep"};
    if (c == '[' || c == '{') ++open;
    else if (c == '"') inString = true;
  }
  return std::nullopt;
}

// The parser's message as a person reads it: without the library's tags and position (the error
// carries its own offset), without the "last read" text (it quotes the input, bytes that are not
// UTF-8 included), and the faults a page or a console line is told of in plain words.
std::string readableError(const nlohmann::detail::exception& ex) {
  constexpr int kNumberOverflow = 406;
  if (ex.id == kNumberOverflow) return "number out of range";
  std::string_view what = ex.what();
  if (const auto cut = what.find("; last read"); cut != std::string_view::npos) what = what.substr(0, cut);
  if (const auto dash = what.find(" - "); dash != std::string_view::npos) what.remove_prefix(dash + 3);
  else if (const auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  if (what.find("ill-formed UTF-8") != std::string_view::npos) return "text that is not UTF-8";
  if (what.find("surrogate") != std::string_view::npos) return "a lone surrogate (\\u escape without its pair)";
  return std::string(what);
}

// Builds our value straight from the parser's events (no intermediate document).
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Json()); }
  bool boolean(bool b) override { return put(Json(b)); }
  bool number_integer(number_integer_t i) override { return put(Json(static_cast<int64_t>(i))); }
  bool number_unsigned(number_unsigned_t u) override { return put(Json(static_cast<uint64_t>(u))); }
  bool number_float(number_float_t d, const string_t&) override {
    if (!std::isfinite(d)) return fail("number out of range");
    return put(Json(static_cast<double>(d)));
  }
  bool string(string_t& s) override { return put(Json(std::move(s))); }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }
  bool start_object(std::size_t) override { return open<Json::Object>(); }
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open<Json::Array>(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = Json::ParseError{position > 0 ? position - 1 : 0, readableError(ex)};
    return false;
  }

  std::optional<Json> root;
  std::optional<Json::ParseError> error_;

 private:
  bool fail(const char* message) {
    error_ = Json::ParseError{0, message};
    return false;
  }
  bool put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
    } else if (auto* a = stack_.back().asArray()) {
      a->push_back(std::move(v));
    } else {
      stack_.back().asObject()->insert_or_assign(std::move(keys_.back()), std::move(v));
    }
    return true;
  }
  // Made in place: for a moved-in temporary GCC 12 at -O2 inlines the variant's move for every
  // alternative and warns that the temporary's bool was never set, though only the container's runs.
  template <class Container>
  bool open() {
    stack_.emplace_back(Container{});
    keys_.emplace_back();
    return true;
  }
  bool close() {
    Json done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return put(std::move(done));
  }

  std::vector<Json> stack_;
  std::vector<std::string> keys_;
};

void writeNumber(std::string& out, const Json::Number& n) {
  char buf[24];
  if (const auto* i = std::get_if<int64_t>(&n.exact)) {
    out.append(buf, std::to_chars(buf, buf + sizeof buf, *i).ptr);
  } else if (const auto* u = std::get_if<uint64_t>(&n.exact)) {
    out.append(buf, std::to_chars(buf, buf + sizeof buf, *u).ptr);
  } else {
    writeNumber(out, n.value);
  }
}

void write(std::string& out, const Json& v, bool pretty, int indent) {
  auto newline = [&](int level) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  if (v.isNull()) out += "null";
  else if (auto b = v.asBool()) out += *b ? "true" : "false";
  else if (auto n = v.number()) writeNumber(out, *n);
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
  if (isObject() || isArray()) out.reserve(256);  // a few regrowths fewer for the usual record
  write(out, *this, pretty, 0);
  return out;
}

bool Json::Number::operator==(const Number& other) const {
  const bool exactHere = !std::holds_alternative<std::monostate>(exact);
  const bool exactThere = !std::holds_alternative<std::monostate>(other.exact);
  if (!exactHere || !exactThere) return value == other.value;
  auto asWide = [](const Number& n) -> std::pair<bool, uint64_t> {  // (negative, magnitude)
    if (const auto* i = std::get_if<int64_t>(&n.exact)) {
      return *i < 0 ? std::pair{true, 0 - static_cast<uint64_t>(*i)} : std::pair{false, static_cast<uint64_t>(*i)};
    }
    return {false, std::get<uint64_t>(n.exact)};
  };
  return asWide(*this) == asWide(other);
}

std::optional<int64_t> Json::asInt64() const {
  const Number* n = number();
  if (!n) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(&n->exact)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&n->exact)) {
    if (*u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(*u);
    return std::nullopt;
  }
  // A real that holds a whole number (1e3) counts; the bounds keep the cast defined.
  if (n->value == std::floor(n->value) && n->value >= -9.223372036854775808e18 && n->value < 9.223372036854775808e18) {
    return static_cast<int64_t>(n->value);
  }
  return std::nullopt;
}

std::optional<uint64_t> Json::asUint64() const {
  const Number* n = number();
  if (!n) return std::nullopt;
  if (const auto* u = std::get_if<uint64_t>(&n->exact)) return *u;
  if (const auto* i = std::get_if<int64_t>(&n->exact)) {
    if (*i >= 0) return static_cast<uint64_t>(*i);
    return std::nullopt;
  }
  if (n->value == std::floor(n->value) && n->value >= 0 && n->value < 1.8446744073709551616e19) {
    return static_cast<uint64_t>(n->value);
  }
  return std::nullopt;
}

std::variant<Json, Json::ParseError> Json::parse(std::string_view text, Limits limits) {
  if (text.size() > limits.maxBytes) return ParseError{0, "text too long"};
  if (auto err = checkDepth(text, limits.maxDepth)) return *err;
  Builder builder;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok || !builder.root) return builder.error_.value_or(ParseError{0, "not JSON"});
  return std::move(*builder.root);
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
