/*
 * Typed reads of a property-list value, plus conversion between dates and seconds since 2001. The
 * accessors test which alternative the variant holds and give nullopt on a mismatch, without
 * converting between kinds. The two date functions split at whole seconds the same way, so
 * fractions before 2001 survive a round trip.
 */
#include "platform/plist/PlistValue.h"

#include <cmath>

namespace platform {

PlistValue::Type PlistValue::type() const {
  // Case numbers are positions in Storage, so reordering its alternatives means renumbering here.
  switch (v_.index()) {
    case 0: return Type::Bool;
    case 1:
    case 2: return Type::Integer;
    case 3: return Type::Real;
    case 4: return Type::String;
    case 5: return Type::Data;
    case 6: return Type::Date;
    case 7: return Type::Array;
    case 8: return Type::Dictionary;
    default: return Type::Uid;
  }
}

std::optional<bool> PlistValue::boolValue() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<int64_t> PlistValue::int64Value() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  return std::nullopt;  // a stored uint64 is always above INT64_MAX
}

std::optional<uint64_t> PlistValue::uint64Value() const {
  if (auto* i = std::get_if<int64_t>(&v_)) {
    // A cast would wrap -1 to 2^64-1.
    if (*i < 0) return std::nullopt;
    return static_cast<uint64_t>(*i);
  }
  if (auto* u = std::get_if<uint64_t>(&v_)) return *u;
  return std::nullopt;
}

std::optional<double> PlistValue::realValue() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

std::optional<PlistDate> PlistValue::dateValue() const {
  if (auto* d = std::get_if<PlistDate>(&v_)) return *d;
  return std::nullopt;
}

std::optional<PlistUid> PlistValue::uidValue() const {
  if (auto* u = std::get_if<PlistUid>(&v_)) return *u;
  return std::nullopt;
}

const PlistValue* PlistValue::find(std::string_view key) const {
  const Dictionary* d = dictionary();
  if (!d) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

std::optional<PlistDate> plistDateFromSeconds2001(double seconds) {
  // 9.0e12 seconds is 9.0e18 microseconds, which still fits int64 (about 9.22e18) after the epoch
  // is added.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e12) return std::nullopt;
  // Whole seconds and the fraction apart, so a date before 2001 keeps its fraction's sign right.
  const double whole = std::floor(seconds);
  // For -0.25, whole is -1 and us is 750000; a fraction that rounds up to 1000000 carries into the
  // next second.
  const auto us = static_cast<int64_t>(std::llround((seconds - whole) * 1e6));
  return PlistDate(std::chrono::microseconds((static_cast<int64_t>(whole) + kPlistEpoch2001) * 1000000 + us));
}

double plistSecondsSince2001(PlistDate date) {
  const int64_t us = date.time_since_epoch().count() - kPlistEpoch2001 * 1000000;
  int64_t sec = us / 1000000, frac = us % 1000000;
  // Division truncates toward zero: -250000 gives sec 0, frac -250000, which becomes -1 and
  // 750000.
  if (frac < 0) frac += 1000000, sec -= 1;
  return static_cast<double>(sec) + static_cast<double>(frac) / 1e6;
}

}  // namespace platform
