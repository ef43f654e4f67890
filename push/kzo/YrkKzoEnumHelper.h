#pragma once
// Symbolic names of enum values. A helper for enum E is named "EHelper" and gives full names "E_<value>";
// the short-name forms strip or add the "E_" part. The base knows no values.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace yrk {

class YrkKzoEnumHelper {
 public:
  static constexpr int32_t kUnknown = std::numeric_limits<int32_t>::min();

  virtual ~YrkKzoEnumHelper() = default;
  // The helper's class name, "<Enum>Helper".
  virtual std::string className() const { return "YrkKzoEnumHelper"; }
  virtual std::optional<std::string> etos(int32_t value) const { return std::nullopt; }
  virtual int32_t stoe(std::string_view name) const { return kUnknown; }

  // The short name: the full name without its first (class name length - 5) characters.
  std::optional<std::string> eto_s(int32_t value) const;
  // The value of a short name: looks up "<class name without 'Helper'>_<short>".
  int32_t _stoe(std::string_view shortName) const;
};

}  // namespace yrk
