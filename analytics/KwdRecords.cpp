/*
 * Turns records into JSON or log text and reads a server configuration back from JSON. Absent
 * optional members are left out of the JSON but show as "(null)" in the description. Decoding
 * checks the members first and assigns afterwards, so a rejected reply leaves the record as it
 * was.
 */
#include "analytics/KwdRecords.h"

#include <cmath>

#include "analytics/KwdLog.h"

namespace {

std::string optText(const std::optional<std::string>& v) { return v ? *v : "(null)"; }
std::string optNumber(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "(null)"; }

const char* kindName(const platform::Json& v) {
  if (v.isObject()) return "NSDictionary";
  if (v.isArray()) return "NSArray";
  if (v.isString()) return "NSString";
  if (v.isNumber() || v.isBool()) return "NSNumber";
  return "NSNull";
}

}  // namespace

platform::Json KwdTestSpeed::toJson() const {
  platform::Json::Object o;
  if (dm) o["dm"] = *dm;
  if (pt) o["pt"] = *pt;
  if (rip) o["rip"] = *rip;
  if (st) o["st"] = *st;
  if (ts) o["ts"] = *ts;
  if (tm) o["tm"] = *tm;
  return o;
}

std::string KwdTestSpeed::toJsonString() const { return toJson().dump(); }

std::string KwdTestSpeed::description() const {
  return "KwdTestSpeed info is dm:" + optText(dm) + " , pt:" + optNumber(pt) + " , rip:" + optText(rip) +
         " , st:" + optNumber(st) + " , ts:" + optNumber(ts) + " , tm:" + optNumber(tm) + " ";
}

bool KwdDataConfig::decode(const platform::Json& object) {
  const auto* c = object.find("c");
  const auto* v = object.find("v");
  const auto* m = object.find("m");
  // A missing member fails without a log line, unlike one of the wrong kind.
  if (c == nullptr || v == nullptr || m == nullptr) return false;
  if (!c->isObject()) {
    kwd::log("Not NSDictionary for decoded config content:%s", kindName(*c));
    return false;
  }
  if (!v->isNumber()) {
    kwd::log("Not NSDictionary for decoded config version:%s", kindName(*c));
    return false;
  }
  if (!m->isString()) {
    kwd::log("Not NSDictionary for decoded config md5:%s", kindName(*c));
    return false;
  }
  md5 = *m->asString();
  content = c->dump();
  // The version is a signed 32-bit number on the wire; compared later as unsigned.
  const double d = *v->asNumber();
  // Casting a double outside the int64_t range is undefined, so NaN, infinities and huge values
  // become 0; 9.2e18 lies just under 2^63.
  int64_t whole = std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
  // Keeps the low 32 bits: -1 becomes 4294967295, and 4294967297 becomes 1.
  version = static_cast<uint32_t>(static_cast<int32_t>(static_cast<uint32_t>(whole)));
  return true;
}

void KwdDataConfig::encodeWithNoContent(platform::Json::Object& object) const { object["v"] = version; }

// Counts from the bytes alone, without decoding: C3 A9 gives 1 unit, F0 9F 98 80 gives 2. Expects
// valid UTF-8.
size_t KwdUtf16Length(std::string_view text) {
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++units;  // a lead byte starts a character
    if (c >= 0xF0) ++units;           // beyond the basic plane: a surrogate pair
  }
  return units;
}
