#pragma once
// Values of any kind that the generic Kzo operations write and read (writeAnything / readAnything):
// numbers, texts, byte blocks, lists, maps and Kzo objects. Messages use typed fields instead; these
// serve fields and elements whose kind is only known from a description.

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace yrk {

class YrkKzoObject;

// A number as the wire carries it: an integer (any width, widened to 64 bits), a float or a double.
struct KzoNumber {
  enum class Kind : uint8_t { Integer, Float, Double };
  Kind kind = Kind::Integer;
  int64_t integer = 0;
  double real = 0;  // Float and Double

  static KzoNumber ofInteger(int64_t v) { return {Kind::Integer, v, 0}; }
  static KzoNumber ofFloat(float v) { return {Kind::Float, 0, v}; }
  static KzoNumber ofDouble(double v) { return {Kind::Double, 0, v}; }

  // The value converted to a field of type I: integers keep their low bits (as a cast would); a real is
  // truncated toward zero and saturated, NaN gives 0, so no value is undefined.
  template <class I>
  I as() const {
    if constexpr (std::is_floating_point_v<I>) {
      return kind == Kind::Integer ? static_cast<I>(integer) : static_cast<I>(real);
    } else if constexpr (std::is_same_v<I, bool>) {
      return kind == Kind::Integer ? integer != 0 : real != 0;
    } else {
      return static_cast<I>(kind == Kind::Integer ? integer : realToInteger(real));
    }
  }
  static int64_t realToInteger(double v);

  friend bool operator==(const KzoNumber&, const KzoNumber&) = default;
};

class KzoValue;
using KzoList = std::vector<KzoValue>;

// Entries in the order they were read or added (the writer keeps that order).
struct KzoMap {
  std::vector<KzoValue> keys;
  std::vector<KzoValue> values;
  size_t size() const;
};

using KzoBytes = std::vector<uint8_t>;

class KzoValue {
 public:
  using Storage = std::variant<KzoNumber, std::string, KzoBytes, KzoList, KzoMap, std::shared_ptr<YrkKzoObject>>;

  KzoValue(KzoNumber v) : v_(v) {}
  KzoValue(std::string v) : v_(std::move(v)) {}
  KzoValue(const char* v) : v_(std::string(v)) {}
  KzoValue(KzoBytes v) : v_(std::move(v)) {}
  KzoValue(KzoList v) : v_(std::move(v)) {}
  KzoValue(KzoMap v) : v_(std::move(v)) {}
  KzoValue(std::shared_ptr<YrkKzoObject> v) : v_(std::move(v)) {}

  const Storage& storage() const { return v_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&v_);
  }

 private:
  Storage v_;
};

inline size_t KzoMap::size() const { return keys.size(); }

}  // namespace yrk
