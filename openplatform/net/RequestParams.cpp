/*
 * Keeps request parameters in a plain list searched from the front, so key order survives and a
 * lookup costs time in proportion to the list's length.
 */
#include "openplatform/net/RequestParams.h"

#include <algorithm>

namespace openplatform {

std::any ParamValue::toAny() const {
  if (auto* t = text()) return *t;
  if (auto* d = data()) return *d;
  if (auto* p = picture()) return *p;
  return *other();
}

void Params::set(std::string_view key, ParamValue value) {
  for (auto& e : entries_) {
    if (e.first == key) {
      e.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

bool Params::remove(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

// The pointer goes into entries_, so adding a new key or removing one can leave it dangling.
const ParamValue* Params::find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

const std::string* Params::text(std::string_view key) const {
  const ParamValue* v = find(key);
  return v ? v->text() : nullptr;
}

void Params::merge(const Params& other) {
  // Laying b=2, c=3 over a=1, b=1 gives a=1, b=2, c=3.
  for (const auto& [k, v] : other) set(k, v);
}

}  // namespace openplatform
