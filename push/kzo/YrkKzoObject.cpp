/*
 * Supports the Kzo message classes with whole-object decoding, archiving and the field table
 * behind packing and unpacking. buildFieldTable parses each declared property name through
 * kzoPropertyInfoFromName and keeps the results in ascending tag order, the order in which a
 * reader must ask for fields. Archiving reuses the same encoding through toData and readFromData,
 * and small text helpers serve the descriptions.
 */
#include "push/kzo/YrkKzoObject.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "platform/log/SystemLog.h"
#include "platform/text/Hex.h"
#include "push/kzo/KzoLog.h"

namespace yrk {

void YrkKzoObject::pack(YrkKzoOutputStream&) const { kzoCheckFailed("-[YrkKzoObject __pack:]", 1, "object can pack"); }

void YrkKzoObject::unpack(YrkKzoInputStream&) { kzoCheckFailed("-[YrkKzoObject __unpack:]", 1, "object can unpack"); }

// Unpacks over the current contents without resetting them first, so a false result may leave the
// object partly filled.
bool YrkKzoObject::readFromData(std::span<const uint8_t> data) {
  YrkKzoInputStream in(data);
  unpack(in);
  if (in.failed()) {
    kzoLogDecodeFailed(kzoType());
    return false;
  }
  return true;
}

void kzoLogDecodeFailed(std::string_view type) {
  platform::systemLog("Kzo decoding of " + std::string(type) +
                      " failed: a list element or map key could not be read, or a count was negative");
}

void YrkKzoObject::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeObject(platform::ArchivedObject(platform::PlistValue(platform::PlistValue::Data(toData()))), kArchiveKey);
}

bool YrkKzoObject::initWithCoder(platform::KeyedUnarchiver& coder) {
  std::optional<platform::PlistValue::Data> data = coder.decodeData(kArchiveKey);
  return data && readFromData(*data);
}

std::string YrkKzoPropertyInfo::description() const {
  return "{\n    tag      : " + std::to_string(tag) + "\n    required : " + std::to_string(flag ? 1 : 0) +
         "\n    name     : " + name + "\n    type     : " + type +
         "\n    ext      : " + (ext ? ext->description() : "(null)") + "\n}\n";
}

// "kzov2_p_3_r_user_id" splits at the underscores into six parts: tag 3 from the third, required
// from the "r", and the name kzo_user_id from the rest.
std::optional<YrkKzoPropertyInfo> kzoPropertyInfoFromName(std::string_view property, std::string_view typeCode) {
  constexpr std::string_view kPrefix = "kzov2_p_";
  constexpr std::string_view kExt = "__b0x9i_";
  if (!property.starts_with(kPrefix)) return std::nullopt;
  YrkKzoPropertyInfo info;
  info.type = std::string(typeCode);
  std::string_view name = property;
  // The element description is cut off before the split, since underscores in it would otherwise
  // end up in the name.
  if (size_t at = name.find(kExt); at != std::string_view::npos) {
    info.ext = YrkKzoPair::pairFromExtStr(name.substr(at + kExt.size()));
    name = name.substr(0, at);
  }
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = name.find('_', start);
    parts.push_back(name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() < 5) {
    kzoCheckFailed("+[YrkKzoObjectV2 kzoPropsDescription]", 1, "parts.count >= 5");
    return std::nullopt;
  }
  // Stays 0 when the part does not begin with a number, as from_chars then leaves it untouched.
  int32_t tag = 0;
  std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), tag);
  info.tag = tag;
  info.flag = parts[3] == "r";
  info.name = "kzo_";
  info.name.append(parts[4]);
  for (size_t i = 5; i < parts.size(); ++i) {
    info.name.push_back('_');
    info.name.append(parts[i]);
  }
  return info;
}

namespace kzo_detail {

void logCheck(std::string_view operation, int number, std::string_view condition) {
  kzoCheckFailed(operation, number, condition);
}

std::string numberText(int64_t v) { return std::to_string(v); }

std::string numberText(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminating zero, so the end pointer sets the length.
  return std::string(buf, r.ptr);
}

std::string indent(int level) { return std::string(static_cast<size_t>(std::max(level, 0)) * 4, ' '); }

int& indentLevel() {
  // Debug text only; one counter per thread so two threads describing objects cannot race.
  thread_local int level = 0;
  return level;
}

bool extIsListOf(const YrkKzoPair* ext, std::string_view className) {
  if (!ext || ext->key || !ext->value) return false;
  const auto* cls = std::get_if<KzoClass>(&*ext->value);
  return cls && cls->kind == KzoClass::Kind::Object && cls->name == className;
}

std::string Codec<std::optional<KzoBytes>>::describe(const std::optional<KzoBytes>& v) {
  return v ? "<" + platform::hexString(std::span<const uint8_t>(*v)) + ">" : "(null)";
}

FieldTable buildFieldTable(std::span<const FieldName> names, std::span<const int32_t> staticTags, bool staticOk) {
  FieldTable t;
  for (size_t i = 0; i < names.size(); ++i) {
    // Must come before the name is parsed: it makes nested classes known, and the element
    // description is resolved against the classes known then.
    names[i].prepare();
    std::optional<YrkKzoPropertyInfo> info = kzoPropertyInfoFromName(names[i].property, names[i].typeCode());
    if (!info) continue;
    // Inserting at the lower bound keeps the table sorted while i still names the declaration:
    // tags 2, 0, 1 end up with declarations 1, 2, 0.
    auto at = std::lower_bound(t.fields.begin(), t.fields.end(), info->tag,
                               [](const TableField& f, int32_t tag) { return f.info.tag < tag; });
    if (at != t.fields.end() && at->info.tag == info->tag) *at = TableField{std::move(*info), i};
    else t.fields.insert(at, TableField{std::move(*info), i});
  }
  // packStatic and unpackStatic pair the I-th table entry with the I-th field of the compile-time
  // plan, so the two must agree tag by tag. Any difference turns this off, and the loop over the
  // table is used instead.
  t.staticOrder = staticOk && t.fields.size() == staticTags.size();
  for (size_t i = 0; t.staticOrder && i < t.fields.size(); ++i) t.staticOrder = t.fields[i].info.tag == staticTags[i];
  return t;
}

}  // namespace kzo_detail
}  // namespace yrk
