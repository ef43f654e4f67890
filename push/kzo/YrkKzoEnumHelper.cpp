/*
 * Turns enum values into short names and back by removing or adding the prefix taken from
 * className(), around etos and stoe.
 */
#include "push/kzo/YrkKzoEnumHelper.h"

namespace yrk {

std::optional<std::string> YrkKzoEnumHelper::eto_s(int32_t value) const {
  std::optional<std::string> full = etos(value);
  if (!full || full->empty()) return std::nullopt;
  const std::string cls = className();
  // className() "ColorHelper" gives 11 - 5 = 6, dropping "Color_".
  const size_t cut = cls.size() >= 5 ? cls.size() - 5 : 0;
  if (cut > full->size()) return std::nullopt;
  return full->substr(cut);
}

int32_t YrkKzoEnumHelper::_stoe(std::string_view shortName) const {
  const std::string cls = className();
  const std::string base = cls.size() >= 6 ? cls.substr(0, cls.size() - 6) : std::string();
  return stoe(base + "_" + std::string(shortName));
}

}  // namespace yrk
