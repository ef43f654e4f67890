#pragma once
// A JSON value with a bounded reader and a writer (compact or pretty). Page calls, plugin results
// and the login plugin's answers are JSON; everything read comes from outside, so the reader has
// depth and size limits and reports where it stopped instead of throwing. The reader stands on
// nlohmann's parser; the writer is ours (it escapes for a script element).
//
// Integers are kept exactly (64-bit signed or unsigned: account numbers and ids do not fit a
// double); asNumber() gives every number as a double, asInt64()/asUint64() the exact value.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

class Json {
 public:
  // A number as read or made: its double value, and the exact integer when it is one.
  struct Number {
    double value = 0;
    std::variant<std::monostate, int64_t, uint64_t> exact;
    bool operator==(const Number& other) const;
  };

  using Array = std::vector<Json>;
  using Object = std::map<std::string, Json>;  // keys sorted: the writer's order is stable

  Json() = default;  // null
  Json(std::nullptr_t) {}
  Json(bool b) : v_(b) {}
  Json(int i) : Json(static_cast<int64_t>(i)) {}
  Json(int64_t i) : v_(Number{static_cast<double>(i), i}) {}
  Json(uint32_t i) : Json(static_cast<int64_t>(i)) {}
  Json(uint64_t u) : v_(Number{static_cast<double>(u), u}) {}
  Json(double d) : v_(Number{d, {}}) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(std::string s) : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  Json(Array a) : v_(std::move(a)) {}
  Json(Object o) : v_(std::move(o)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isNumber() const { return std::holds_alternative<Number>(v_); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  bool isArray() const { return std::holds_alternative<Array>(v_); }
  bool isObject() const { return std::holds_alternative<Object>(v_); }

  // Typed reads: nullptr when the value is of another type.
  const bool* asBool() const { return std::get_if<bool>(&v_); }
  const double* asNumber() const {
    const Number* n = std::get_if<Number>(&v_);
    return n ? &n->value : nullptr;
  }
  // The exact integer, when the number is one and fits; nullopt otherwise (also for 1.5 or text).
  std::optional<int64_t> asInt64() const;
  std::optional<uint64_t> asUint64() const;
  const Number* number() const { return std::get_if<Number>(&v_); }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const Array* asArray() const { return std::get_if<Array>(&v_); }
  const Object* asObject() const { return std::get_if<Object>(&v_); }
  Array* asArray() { return std::get_if<Array>(&v_); }
  Object* asObject() { return std::get_if<Object>(&v_); }

  // Member of an object, element of an array: nullptr when absent or not that kind of value.
  const Json* find(std::string_view key) const;
  const Json* at(std::size_t index) const;

  bool operator==(const Json& other) const { return v_ == other.v_; }

  // Compact by default; `pretty` puts each member on its own line with two-space indentation.
  // Text is written as UTF-8; control characters, quotes, backslashes and "</" are escaped, so
  // the output can sit inside a script element.
  std::string dump(bool pretty = false) const;

  struct ParseError {
    std::size_t offset;
    std::string message;
  };
  struct Limits {
    std::size_t maxDepth = 64;
    std::size_t maxBytes = 8u * 1024 * 1024;
  };
  // Reads one JSON text (surrounding white space allowed). Never throws.
  static std::variant<Json, ParseError> parse(std::string_view text, Limits limits);
  static std::variant<Json, ParseError> parse(std::string_view text) { return parse(text, Limits{}); }
  // The same, answering nullopt for any error.
  static std::optional<Json> tryParse(std::string_view text);

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

// `text` as a JSON string literal, quotes included (the writer's escaping).
std::string jsonQuote(std::string_view text);

}  // namespace platform
