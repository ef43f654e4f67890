/*
 * Carries an APIResponse into a keyed archive and back, and reads JSON numbers as bounded
 * integers. Writing goes from archiveAPIResponse through the archiver to encodeWithCoder, with
 * toArchived translating the JSON tree; reading goes from unarchiveAPIResponse to initWithCoder
 * and fromArchived. A field that is absent or null stays empty, but one of the wrong kind fails
 * the whole record, so a caller never gets a half-read one. Both directions must agree on the key
 * strings.
 */
#include "openplatform/net/APIResponse.h"

#include <cmath>
#include <limits>

namespace openplatform {
namespace {

using platform::ArchivedObject;
using platform::Json;
using platform::PlistValue;

// Works through the tree by recursion, so its depth follows the nesting of the JSON. Null has no
// branch of its own and reaches the last line.
ArchivedObject toArchived(const Json& j) {
  if (auto* b = j.asBool()) return ArchivedObject(PlistValue(*b));
  // The bound is 2^53, below which a double holds each whole number exactly. 3.0 is archived as
  // the integer 3, while 2.5 and 1e300 stay reals.
  if (auto* n = j.asNumber()) {
    // Whole numbers go as integers, as the other app's JSON reader would give them.
    if (std::isfinite(*n) && std::trunc(*n) == *n && std::fabs(*n) < 9007199254740992.0) {
      return ArchivedObject(PlistValue(static_cast<int64_t>(*n)));
    }
    return ArchivedObject(PlistValue(*n));
  }
  if (auto* s = j.asString()) return ArchivedObject(PlistValue(*s));
  if (auto* a = j.asArray()) {
    ArchivedObject::Array out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(toArchived(e));
    return ArchivedObject(std::move(out));
  }
  if (auto* o = j.asObject()) {
    ArchivedObject::Dictionary out;
    for (const auto& [k, v] : *o) out.emplace(k, toArchived(v));
    return ArchivedObject(std::move(out));
  }
  return ArchivedObject(platform::ArchivedNull{});
}

// Only what a JSON reply can hold comes back; bytes, dates or objects fail.
std::optional<Json> fromArchived(const ArchivedObject& o) {
  if (o.isNull()) return Json();
  if (auto* v = o.value()) {
    if (auto* s = v->string()) return Json(*s);
    switch (v->type()) {
      case PlistValue::Type::Bool: return Json(*v->boolValue());
      case PlistValue::Type::Integer:
        // When there is no signed 64-bit value the unsigned one is used; turning it into a double
        // can round it, as doubles are exact only up to 2^53.
        if (auto i = v->int64Value()) return Json(*i);
        return Json(static_cast<double>(*v->uint64Value()));
      case PlistValue::Type::Real: return Json(*v->realValue());
      default: return std::nullopt;
    }
  }
  if (auto* a = o.array()) {
    Json::Array out;
    out.reserve(a->size());
    for (const auto& e : *a) {
      auto j = fromArchived(e);
      // One element that cannot be translated refuses the whole array, and so each level above it,
      // instead of leaving a gap.
      if (!j) return std::nullopt;
      out.push_back(std::move(*j));
    }
    return Json(std::move(out));
  }
  if (auto* d = o.dictionary()) {
    Json::Object out;
    for (const auto& [k, v] : *d) {
      auto j = fromArchived(v);
      if (!j) return std::nullopt;
      out.emplace(k, std::move(*j));
    }
    return Json(std::move(out));
  }
  return std::nullopt;
}

// "$null" or the null marker: the field stays empty.
bool isNothing(const ArchivedObject& o) {
  // The second half catches an object that holds none of the four kinds.
  return o.isNull() || (!o.value() && !o.array() && !o.dictionary() && !o.object());
}

}  // namespace

void APIResponse::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeInt32(detailRetCode, "detailRetCode");
  coder.encodeInt32(retCode, "retCode");
  coder.encodeInt32(seq, "seq");
  // An empty optional writes no key, and initWithCoder takes the missing key as an empty field.
  if (errorMsg) coder.encodeObject(ArchivedObject(PlistValue(*errorMsg)), "errorMsg");
  if (jsonResponse) coder.encodeObject(toArchived(*jsonResponse), "jsonResponse");
  if (message) coder.encodeObject(ArchivedObject(PlistValue(*message)), "message");
}

bool APIResponse::initWithCoder(platform::KeyedUnarchiver& coder) {
  detailRetCode = coder.decodeInt32("detailRetCode");
  retCode = coder.decodeInt32("retCode");
  seq = coder.decodeInt32("seq");
  // Returns false only for a failure. A missing key or a null is a success that leaves the field
  // untouched, and a value that is no text is recorded as an error on the coder.
  auto text = [&](const char* key, std::optional<std::string>& field) {
    if (!coder.containsValue(key)) return true;
    auto o = coder.decodeObject(key);
    if (!o) return false;
    if (isNothing(*o)) return true;
    if (!o->string()) {
      coder.failWithError(std::string("\"") + key + "\" is not a text");
      return false;
    }
    field = *o->string();
    return true;
  };
  if (!text("errorMsg", errorMsg) || !text("message", message)) return false;
  if (coder.containsValue("jsonResponse")) {
    auto o = coder.decodeObject("jsonResponse");
    if (!o) return false;
    if (!isNothing(*o)) {
      // Only a dictionary passes, which keeps the rule that jsonResponse is an object whenever it
      // is present.
      if (!o->dictionary()) {
        coder.failWithError("\"jsonResponse\" is not a dictionary");
        return false;
      }
      auto j = fromArchived(*o);
      if (!j) {
        coder.failWithError("\"jsonResponse\" holds a value no reply can hold");
        return false;
      }
      jsonResponse = std::move(*j);
    }
  }
  // The integer reads above return no status, so an error the coder recorded during them shows
  // only here.
  return !coder.error().has_value();
}

std::optional<std::vector<uint8_t>> archiveAPIResponse(const APIResponse& response) {
  // The archiver's object wrapper takes a shared pointer, and the caller's record may live on the
  // stack, so the fields are copied to a shared one. userData is left behind.
  auto copy = std::make_shared<APIResponse>();
  copy->detailRetCode = response.detailRetCode;
  copy->retCode = response.retCode;
  copy->seq = response.seq;
  copy->errorMsg = response.errorMsg;
  copy->jsonResponse = response.jsonResponse;
  copy->message = response.message;
  auto r = platform::KeyedArchiver::archivedDataWithRootObject(ArchivedObject(copy));
  if (!r) return std::nullopt;
  return std::move(*r.value);
}

std::optional<APIResponse> unarchiveAPIResponse(std::span<const uint8_t> archive) {
  // An archive of exactly 1048576 bytes is still accepted; one byte more is not.
  if (archive.empty() || archive.size() > kMaxArchivedAPIResponseBytes) return std::nullopt;
  platform::ArchiveClassList classes;
  // The name must equal what className() returns, since that is the name under which records are
  // written.
  classes.add<APIResponse>("APIResponse");
  auto r = platform::KeyedUnarchiver::unarchivedObject(archive, classes);
  if (!r) return std::nullopt;
  // A readable archive whose root is something else, such as a plain text, ends here with nullopt.
  auto obj = r.value->objectAs<APIResponse>();
  if (!obj) return std::nullopt;
  APIResponse out;
  out.detailRetCode = obj->detailRetCode;
  out.retCode = obj->retCode;
  out.seq = obj->seq;
  out.errorMsg = std::move(obj->errorMsg);
  out.jsonResponse = std::move(obj->jsonResponse);
  out.message = std::move(obj->message);
  return out;
}

std::optional<int64_t> jsonInteger(const platform::Json* value) {
  if (!value) return std::nullopt;
  const double* n = value->asNumber();
  // NaN is sorted out first because it fails both range comparisons and would reach the cast.
  if (!n || std::isnan(*n)) return std::nullopt;
  // As a double this bound is 2^63, the first value too large for the type, so >= clamps exactly
  // what the cast could not hold; casting such a value is undefined. Within range -2.9 becomes -2.
  if (*n >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (*n <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(*n);
}

// Narrows in a second step from the 64-bit result, so 3000000000 gives 2147483647 and not a
// wrapped negative number.
std::optional<int32_t> jsonInt32(const platform::Json* value) {
  auto i = jsonInteger(value);
  if (!i) return std::nullopt;
  if (*i > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (*i < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(*i);
}

}  // namespace openplatform
