#pragma once
// A property-list value: bool, integer, real, UTF-8 string, bytes, date, array, dictionary, and the
// UID that keyed archives use for references. There is no null value; absence is std::optional.
//
// Integers cover the whole int64 and uint64 ranges: a value is stored as int64 when it fits and
// as uint64 only above INT64_MAX, so equal numbers compare equal whichever way they were made.
// Dictionaries are std::map: key order carries no meaning in the format, and a sorted map makes
// written files deterministic.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

struct PlistUid {
  uint64_t value = 0;
  bool operator==(const PlistUid&) const = default;
};

// Microseconds are what the file forms keep (binary: seconds as a double since 2001).
using PlistDate = std::chrono::sys_time<std::chrono::microseconds>;

// Seconds between 1970-01-01 and 2001-01-01, the epoch of the file forms.
inline constexpr int64_t kPlistEpoch2001 = 978307200;
// A date as the stored double of seconds since 2001, and back; nullopt for a double that is not a
// finite time a PlistDate holds (kept well inside 64-bit microseconds).
double plistSecondsSince2001(PlistDate date);
std::optional<PlistDate> plistDateFromSeconds2001(double seconds);

class PlistValue {
 public:
  using Data = std::vector<uint8_t>;
  using Array = std::vector<PlistValue>;
  using Dictionary = std::map<std::string, PlistValue, std::less<>>;
  enum class Type { Bool, Integer, Real, String, Data, Date, Array, Dictionary, Uid };

  PlistValue(bool v) : v_(v) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) PlistValue(T v) : v_(makeInteger(v)) {}
  PlistValue(double v) : v_(v) {}
  PlistValue(const char* v) : v_(std::string(v)) {}
  PlistValue(std::string_view v) : v_(std::string(v)) {}
  PlistValue(std::string v) : v_(std::move(v)) {}
  PlistValue(Data v) : v_(std::move(v)) {}
  PlistValue(PlistDate v) : v_(v) {}
  PlistValue(Array v) : v_(std::move(v)) {}
  PlistValue(Dictionary v) : v_(std::move(v)) {}
  PlistValue(PlistUid v) : v_(v) {}

  Type type() const;

  std::optional<bool> boolValue() const;
  bool isInteger() const { return type() == Type::Integer; }
  // The integer when it fits the asked range; nullopt for other types or out of range.
  std::optional<int64_t> int64Value() const;
  std::optional<uint64_t> uint64Value() const;
  std::optional<double> realValue() const;  // reals only
  std::optional<PlistDate> dateValue() const;
  std::optional<PlistUid> uidValue() const;

  // Null when the value is of another type.
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const Data* data() const { return std::get_if<Data>(&v_); }
  const Array* array() const { return std::get_if<Array>(&v_); }
  Array* array() { return std::get_if<Array>(&v_); }
  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&v_); }
  Dictionary* dictionary() { return std::get_if<Dictionary>(&v_); }

  // Dictionary lookup; null when this is no dictionary or the key is missing.
  const PlistValue* find(std::string_view key) const;

  bool operator==(const PlistValue&) const = default;

 private:
  using Storage =
      std::variant<bool, int64_t, uint64_t, double, std::string, Data, PlistDate, Array, Dictionary, PlistUid>;
  template <std::integral T>
  static Storage makeInteger(T v) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<int64_t>(v);
    } else {
      const auto u = static_cast<uint64_t>(v);
      if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
      return u;
    }
  }
  Storage v_;
};

// The outcome of reading outside input: a value, or a short reason why there is none.
template <class T>
struct [[nodiscard]] PlistResult {
  std::optional<T> value;
  std::string error;  // set exactly when value is absent

  static PlistResult success(T v) { return PlistResult{std::move(v), {}}; }
  static PlistResult failure(std::string why) { return PlistResult{std::nullopt, std::move(why)}; }
  explicit operator bool() const { return value.has_value(); }
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
};

}  // namespace platform
