#pragma once
// Kzo objects: records that write their fields to a Kzo writer and read them back. A message class declares
// each field by its property name, kzov2_p_{tag}_{r|o}_{name}[__b0x9i_{ext}], bound to the member that holds
// it; `YrkKzoObjectV2` parses those names once per class into a field table and packs and unpacks every
// message from it, in ascending tag order.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/plist/KeyedArchive.h"
#include "platform/sync/KeptPool.h"
#include "push/kzo/KzoValue.h"
#include "push/kzo/YrkKzoInputStream.h"
#include "push/kzo/YrkKzoOutputStream.h"
#include "push/kzo/YrkKzoPair.h"

namespace yrk {

// Archiving stores an object's Kzo encoding as one data value (key "kzoData"); restoring decodes it into the
// fresh instance the archive's class list makes.
class YrkKzoObject : public platform::Archivable {
 public:
  static constexpr std::string_view kArchiveKey = "kzoData";

  // The type name of the class (never on the wire); empty for the base classes.
  virtual std::string_view kzoType() const { return {}; }
  // Write or read the object's fields. The base class can do neither: it logs a failed check.
  virtual void pack(YrkKzoOutputStream& out) const;
  virtual void unpack(YrkKzoInputStream& in);
  // Debug text of all fields.
  virtual std::string description() const { return "\r{\r}\r"; }

  // The encoding: the fields alone, no structure begin or end around them.
  std::vector<uint8_t> toData() const {
    return encode([this](YrkKzoOutputStream& out) { pack(out); });
  }
  // Reads the fields from the start of `data` into this object (`fromData:` on an instance); anything after
  // the last known field is ignored. False when the data was damaged beyond use (logged).
  bool readFromData(std::span<const uint8_t> data);

  std::string className() const override { return "YrkKzoObject"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  bool initWithCoder(platform::KeyedUnarchiver& coder) override;

 protected:
  // Runs `pack` on a writer kept for the process (sparing a 4 KiB buffer per message; a nested or
  // concurrent use takes another) and returns a copy of what it wrote.
  template <class Pack>
  static std::vector<uint8_t> encode(const Pack& pack) {
    struct Kept {
      platform::KeptPool<YrkKzoOutputStream>::Lease out;
      ~Kept() {
        if (out->streamSize() > 64 * 1024) *out = YrkKzoOutputStream();  // keep no large buffer around
      }
    } kept{gKeptWriters.take()};
    kept.out->clear();
    pack(*kept.out);
    return kept.out->data();
  }

 private:
  // Not thread_local: a thread's own would be reachable only through that thread, which the leak
  // checker may skip at exit (platform/sync/KeptPool.h).
  static constinit inline platform::KeptPool<YrkKzoOutputStream> gKeptWriters;
};

// Logs that a top-level decode of `type` lost the object.
void kzoLogDecodeFailed(std::string_view type);

// One parsed field description.
struct YrkKzoPropertyInfo {
  int32_t tag = 0;
  bool flag = false;                      // required
  std::string name;                       // the key, kzo_{name}
  std::string type;                       // the type code text
  std::shared_ptr<const YrkKzoPair> ext;  // list and map fields only

  static YrkKzoPropertyInfo propertyInfo() { return {}; }
  int compareWithTag(const YrkKzoPropertyInfo& other) const { return tag < other.tag ? -1 : tag == other.tag ? 0 : 1; }
  std::string description() const;
};

// The field described by a property name and its type code; nothing when the name does not begin with
// "kzov2_p_" (no field). Element descriptions are parsed with the classes known at that moment.
std::optional<YrkKzoPropertyInfo> kzoPropertyInfoFromName(std::string_view property, std::string_view typeCode);

namespace kzo_detail {

void logCheck(std::string_view operation, int number, std::string_view condition);
std::string numberText(int64_t v);
std::string numberText(double v);
std::string indent(int level);
int& indentLevel();
// True when `ext` describes a list of objects of the class named `className`.
bool extIsListOf(const YrkKzoPair* ext, std::string_view className);

template <class V>
struct Codec;

template <class V>
concept KzoObjectClass = std::is_base_of_v<YrkKzoObject, V> && requires {
  V::kzoClassName;
};

template <class V>
requires std::is_arithmetic_v<V>
struct Codec<V> {
  static constexpr bool kSupported = !std::is_same_v<V, uint64_t> && !std::is_same_v<V, unsigned long long>;
  static std::string typeCode() {
    if constexpr (std::is_same_v<V, bool>) return "B";
    else if constexpr (std::is_same_v<V, float>) return "f";
    else if constexpr (std::is_same_v<V, double>) return "d";
    else if constexpr (std::is_same_v<V, int8_t> || std::is_same_v<V, char>) return "c";
    else if constexpr (std::is_same_v<V, uint8_t>) return "C";
    else if constexpr (std::is_same_v<V, int16_t>) return "s";
    else if constexpr (std::is_same_v<V, uint16_t>) return "S";
    else if constexpr (std::is_same_v<V, int32_t>) return "i";
    else if constexpr (std::is_same_v<V, uint32_t>) return "I";
    else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, long long>) return "q";
    else return "Q";
  }
  static void prepare() {}
  [[gnu::always_inline]] static void pack(const V& v, YrkKzoOutputStream& out, const YrkKzoPropertyInfo& info) {
    if constexpr (!kSupported) {
      logCheck("-[YrkKzoObjectV2 __pack:]", 1, "0");
    } else if constexpr (std::is_same_v<V, float>) {
      out.writeFloat(v, info.tag);
    } else if constexpr (std::is_same_v<V, double>) {
      out.writeDouble(v, info.tag);
    } else {
      out.writeInt(static_cast<int64_t>(v), info.tag);
    }
  }
  [[gnu::always_inline]] static void unpack(V& v, YrkKzoInputStream& in, const YrkKzoPropertyInfo& info) {
    if constexpr (!kSupported) {
      logCheck("-[YrkKzoObjectV2 __unpack:]", 1, "0");
    } else if (auto n = in.readNumber(info.tag, info.flag)) {
      v = n->template as<V>();
    }
  }
  static std::string describe(const V& v) {
    if constexpr (std::is_floating_point_v<V>) return numberText(static_cast<double>(v));
    else return numberText(static_cast<int64_t>(v));
  }
};

template <>
struct Codec<std::optional<std::string>> {
  static std::string typeCode() { return "@\"String\""; }
  static void prepare() {}
  static void pack(const std::optional<std::string>& v, YrkKzoOutputStream& out, const YrkKzoPropertyInfo& info) {
    out.writeString(v, info.tag, info.flag);
  }
  static void unpack(std::optional<std::string>& v, YrkKzoInputStream& in, const YrkKzoPropertyInfo& info) {
    if (auto s = in.readStringView(info.tag, info.flag)) {
      if (v) v->assign(*s);
      else v.emplace(*s);
    }
  }
  static std::string describe(const std::optional<std::string>& v) { return v ? *v : "(null)"; }
};

template <>
struct Codec<std::optional<KzoBytes>> {
  static std::string typeCode() { return "@\"Data\""; }
  static void prepare() {}
  static void pack(const std::optional<KzoBytes>& v, YrkKzoOutputStream& out, const YrkKzoPropertyInfo& info) {
    out.writeData(v, info.tag, info.flag);
  }
  static void unpack(std::optional<KzoBytes>& v, YrkKzoInputStream& in, const YrkKzoPropertyInfo& info) {
    if (auto d = in.readData(info.tag, info.flag)) v = std::move(*d);
  }
  static std::string describe(const std::optional<KzoBytes>& v);
};

// A nested object that is always present (its default is made by construction).
template <KzoObjectClass V>
struct Codec<V> {
  static std::string typeCode() { return std::string("@\"") + V::kzoClassName + "\""; }
  static void prepare() { V::kzoFields(); }
  static void pack(const V& v, YrkKzoOutputStream& out, const YrkKzoPropertyInfo& info) {
    out.writeObject(v, info.tag);
  }
  static void unpack(V& v, YrkKzoInputStream& in, const YrkKzoPropertyInfo& info) {
    if (!in.beginStructure(info.tag, info.flag)) return;
    v = V();  // a structure read is a new default instance
    in.readStructureBody(v);
  }
  static std::string describe(const V& v) { return v.description(); }
};

// A nested object that may be absent.
template <KzoObjectClass V>
struct Codec<std::optional<V>> {
  static std::string typeCode() { return Codec<V>::typeCode(); }
  static void prepare() { V::kzoFields(); }
  static void pack(const std::optional<V>& v, YrkKzoOutputStream& out, const YrkKzoPropertyInfo& info) {
    out.writeObject(v ? &*v : nullptr, info.tag, info.flag);
  }
  static void unpack(std::optional<V>& v, YrkKzoInputStream& in, const YrkKzoPropertyInfo& info) {
    if (!in.beginStructure(info.tag, info.flag)) return;
    in.readStructureBody(v.emplace());
  }
  static std::string describe(const std::optional<V>& v) { return v ? v->description() : "(null)"; }
};

// A list of nested objects, read by the field's element description. When that description is not a list
// of this class, the value read cannot be stored: it is logged and the field keeps its default.
template <KzoObjectClass E>
struct Codec<std::vector<E>> {
  static std::string typeCode() { return "@\"Array\""; }
  static void prepare() { E::kzoFields(); }
  static void pack(const std::vector<E>& v, YrkKzoOutputStream& out, const YrkKzoPropertyInfo& info) {
    out.writeObjectList(v, info.tag);
  }
  // Reads into `fresh` (empty); false, and `fresh` to be dropped, when nothing could be stored.
  static bool read(std::vector<E>& fresh, YrkKzoInputStream& in, const YrkKzoPropertyInfo& info) {
    // Field tables live for the whole run, so an element description found right once stays right.
    static std::atomic<const YrkKzoPair*> checked{nullptr};
    if (info.ext.get() != checked.load(std::memory_order_relaxed)) {
      if (extIsListOf(info.ext.get(), E::kzoClassName)) checked.store(info.ext.get(), std::memory_order_relaxed);
    }
    if (!info.ext || info.ext.get() != checked.load(std::memory_order_relaxed)) {
      std::optional<KzoDescription> d;
      if (info.ext) d = KzoDescription(info.ext);
      if (in.readAnything(info.tag, info.flag, d ? &*d : nullptr)) {
        logCheck("-[YrkKzoObjectV2 __unpack:]", 2, "value is of the field's class");
      }
      return false;
    }
    return in.readObjectList(fresh, info.tag, info.flag);
  }
  static void unpack(std::vector<E>& v, YrkKzoInputStream& in, const YrkKzoPropertyInfo& info) {
    std::vector<E> fresh;
    if (read(fresh, in, info)) v = std::move(fresh);
  }
  static std::string describe(const std::vector<E>& v) {
    std::string s = "(";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ",\r" : "") + v[i].description();
    return s + ")";
  }
};

template <KzoObjectClass E>
struct Codec<std::optional<std::vector<E>>> {
  static std::string typeCode() { return "@\"Array\""; }
  static void prepare() { E::kzoFields(); }
  static void pack(const std::optional<std::vector<E>>& v, YrkKzoOutputStream& out, const YrkKzoPropertyInfo& info) {
    if (v) out.writeObjectList(*v, info.tag);
    else if (info.flag) logCheck("-[YrkKzoOutputStream writeArray:tag:required:]", 1, "!required");
  }
  static void unpack(std::optional<std::vector<E>>& v, YrkKzoInputStream& in, const YrkKzoPropertyInfo& info) {
    std::vector<E> read;
    if (Codec<std::vector<E>>::read(read, in, info)) v = std::move(read);
  }
  static std::string describe(const std::optional<std::vector<E>>& v) {
    return v ? Codec<std::vector<E>>::describe(*v) : "(null)";
  }
};

// What a property name says of tag and required flag, read at compile time the way the field table reads
// it at run time; not valid when the name describes no field.
struct StaticName {
  bool valid = false;
  int32_t tag = 0;
};
constexpr StaticName staticName(std::string_view name) {
  constexpr std::string_view kPrefix = "kzov2_p_";
  if (!name.starts_with(kPrefix)) return {};
  if (size_t at = name.find("__b0x9i_"); at != std::string_view::npos) name = name.substr(0, at);
  size_t parts = 1;
  for (char c : name) parts += c == '_';
  if (parts < 5) return {};
  std::string_view digits = name.substr(kPrefix.size());
  digits = digits.substr(0, digits.find('_'));
  // Plain decimal digits only; anything else is left to the run-time table.
  if (digits.empty() || digits.size() > 9) return {};
  int32_t tag = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
    tag = tag * 10 + (c - '0');
  }
  return {true, tag};
}

template <class T>
concept KzoConstantProperties = requires {
  typename std::integral_constant<size_t, T::kzoProperties().size()>;
};

// The declarations of T that are fields, sorted by tag; not ok when T's property list is not constant or
// two fields share a tag (the run-time table then decides alone). Used only once T is complete.
template <size_t N>
struct StaticPlan {
  bool ok = false;
  size_t count = 0;
  std::array<size_t, N> order{};
  std::array<int32_t, N> tags{};
};
template <class T>
constexpr auto makeStaticPlan() {
  if constexpr (KzoConstantProperties<T>) {
    constexpr auto props = T::kzoProperties();
    StaticPlan<props.size()> plan;
    for (size_t i = 0; i < props.size(); ++i) {
      const StaticName n = staticName(props[i].property);
      if (!n.valid) continue;
      size_t at = plan.count++;
      while (at > 0 && plan.tags[at - 1] > n.tag) {
        plan.tags[at] = plan.tags[at - 1];
        plan.order[at] = plan.order[at - 1];
        --at;
      }
      if (at > 0 && plan.tags[at - 1] == n.tag) return StaticPlan<props.size()>{};
      plan.tags[at] = n.tag;
      plan.order[at] = i;
    }
    plan.ok = true;
    return plan;
  } else {
    return StaticPlan<0>{};
  }
}
template <class T>
inline constexpr auto kStaticPlan = makeStaticPlan<T>();

template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Class = C;
  using Value = V;
};

}  // namespace kzo_detail

// One declared field of class T: its property name and how to reach the member behind it.
template <class T>
struct KzoFieldDecl {
  const char* property;
  std::string (*typeCode)();
  void (*prepare)();  // makes the classes of nested objects known before the name is parsed
  void (*pack)(const T&, YrkKzoOutputStream&, const YrkKzoPropertyInfo&);
  void (*unpack)(T&, YrkKzoInputStream&, const YrkKzoPropertyInfo&);
  std::string (*describe)(const T&);
};

namespace kzo_detail {
// The field operations of one member; inline where the compile-time plan calls them directly.
template <auto Member>
struct MemberOps {
  using T = typename MemberOf<decltype(Member)>::Class;
  using C = Codec<typename MemberOf<decltype(Member)>::Value>;
  [[gnu::always_inline]] static void pack(const T& o, YrkKzoOutputStream& out, const YrkKzoPropertyInfo& info) {
    C::pack(o.*Member, out, info);
  }
  [[gnu::always_inline]] static void unpack(T& o, YrkKzoInputStream& in, const YrkKzoPropertyInfo& info) {
    C::unpack(o.*Member, in, info);
  }
  static std::string describe(const T& o) { return C::describe(o.*Member); }
};
}  // namespace kzo_detail

template <auto Member>
constexpr KzoFieldDecl<typename kzo_detail::MemberOf<decltype(Member)>::Class> kzoProperty(const char* property) {
  using Ops = kzo_detail::MemberOps<Member>;
  return {property, &Ops::C::typeCode, &Ops::C::prepare, &Ops::pack, &Ops::unpack, &Ops::describe};
}

namespace kzo_detail {
// One field of a class's table: its description and the declaration behind it (an index into the class's
// `kzoProperties()`). The same type for every class, so the tables share their code.
struct TableField {
  YrkKzoPropertyInfo info;
  size_t decl = 0;
};
// What a declaration says of its field before the class's table is built.
struct FieldName {
  const char* property;
  std::string (*typeCode)();
  void (*prepare)();
};
// The fields the declarations describe, in ascending tag order; of two declarations with one tag the later
// one counts. `staticTags` (may be empty) is the order worked out at compile time: `staticOrder` says
// whether the table came out the same.
struct FieldTable {
  std::vector<TableField> fields;
  bool staticOrder = false;
};
FieldTable buildFieldTable(std::span<const FieldName> names, std::span<const int32_t> staticTags, bool staticOk);
}  // namespace kzo_detail

// Base of every message class T. T gives `kzoClassName`, `kzoTypeName` and `kzoProperties()` (an array of
// kzoProperty<&T::member>("kzov2_p_...")).
// When T's property list is a constant expression, its fields are packed and unpacked by code made at
// compile time (in tag order), with no call through the field table; the table still gives the descriptions.
// The member functions are defined below the class, not inside it, so a file that declares the class's
// instantiation `extern` (the protocol messages do) compiles none of them itself.
template <class T>
class YrkKzoObjectV2 : public YrkKzoObject {
 public:
  using Field = kzo_detail::TableField;

  // The field table in ascending tag order, built once per class (thread-safe) on first use.
  static const std::vector<Field>& kzoFields();
  // The field descriptions by tag (`kzoPropsDescription`).
  static std::map<int32_t, YrkKzoPropertyInfo> kzoPropsDescription();
  // Property name -> type code, for every declared property.
  static std::map<std::string, std::string> kzoPropertiesWithEncodedTypes();
  static T object() { return T(); }
  // A new object decoded from `data`; nothing for empty data (without a log) or damaged data (logged).
  static std::optional<T> fromData(std::span<const uint8_t> data);

  std::string_view kzoType() const override { return T::kzoTypeName; }
  std::string className() const override { return T::kzoClassName; }
  std::vector<std::string> superclassNames() const override { return {"YrkKzoObjectV2", "YrkKzoObject"}; }

  // The same as the base class's, without the virtual call.
  std::vector<uint8_t> toData() const;

  void pack(YrkKzoOutputStream& out) const override;
  void unpack(YrkKzoInputStream& in) override;
  // The same, called directly.
  void packFields(YrkKzoOutputStream& out) const;
  void unpackFields(YrkKzoInputStream& in);
  std::string description() const override;

 private:
  static const kzo_detail::FieldTable& table();
  template <size_t... I>
  static void packStatic(const T& self, YrkKzoOutputStream& out, const Field* f, std::index_sequence<I...>);
  template <size_t... I>
  static void unpackStatic(T& self, YrkKzoInputStream& in, const Field* f, std::index_sequence<I...>);
  static kzo_detail::FieldTable buildTable();
  static std::shared_ptr<YrkKzoObject> make();
};

template <class T>
const std::vector<typename YrkKzoObjectV2<T>::Field>& YrkKzoObjectV2<T>::kzoFields() {
  return table().fields;
}

template <class T>
std::map<int32_t, YrkKzoPropertyInfo> YrkKzoObjectV2<T>::kzoPropsDescription() {
  std::map<int32_t, YrkKzoPropertyInfo> out;
  for (const Field& f : kzoFields()) out.emplace(f.info.tag, f.info);
  return out;
}

template <class T>
std::map<std::string, std::string> YrkKzoObjectV2<T>::kzoPropertiesWithEncodedTypes() {
  std::map<std::string, std::string> out;
  for (const auto& d : T::kzoProperties()) out.emplace(d.property, d.typeCode());
  return out;
}

template <class T>
std::optional<T> YrkKzoObjectV2<T>::fromData(std::span<const uint8_t> data) {
  std::optional<T> object;
  if (data.empty()) return object;
  YrkKzoInputStream in(data);
  object.emplace().unpackFields(in);
  if (in.failed()) {
    kzoLogDecodeFailed(T::kzoTypeName);
    object.reset();
  }
  return object;
}

template <class T>
std::vector<uint8_t> YrkKzoObjectV2<T>::toData() const {
  return encode([this](YrkKzoOutputStream& out) { packFields(out); });
}

template <class T>
void YrkKzoObjectV2<T>::pack(YrkKzoOutputStream& out) const {
  packFields(out);
}

template <class T>
void YrkKzoObjectV2<T>::unpack(YrkKzoInputStream& in) {
  unpackFields(in);
}

template <class T>
void YrkKzoObjectV2<T>::packFields(YrkKzoOutputStream& out) const {
  const T& self = static_cast<const T&>(*this);
  const kzo_detail::FieldTable& t = table();
  if constexpr (kzo_detail::kStaticPlan<T>.ok) {
    if (t.staticOrder) {
      return packStatic(self, out, t.fields.data(), std::make_index_sequence<kzo_detail::kStaticPlan<T>.count>());
    }
  }
  static const auto props = T::kzoProperties();
  for (const Field& f : t.fields) props[f.decl].pack(self, out, f.info);
}

template <class T>
void YrkKzoObjectV2<T>::unpackFields(YrkKzoInputStream& in) {
  T& self = static_cast<T&>(*this);
  const kzo_detail::FieldTable& t = table();
  if constexpr (kzo_detail::kStaticPlan<T>.ok) {
    if (t.staticOrder) {
      return unpackStatic(self, in, t.fields.data(), std::make_index_sequence<kzo_detail::kStaticPlan<T>.count>());
    }
  }
  static const auto props = T::kzoProperties();
  for (const Field& f : t.fields) props[f.decl].unpack(self, in, f.info);
}

template <class T>
std::string YrkKzoObjectV2<T>::description() const {
  const T& self = static_cast<const T&>(*this);
  int& level = kzo_detail::indentLevel();
  std::string s = "\r" + kzo_detail::indent(level) + "{\r";
  ++level;
  for (const auto& d : T::kzoProperties()) {
    s += kzo_detail::indent(level) + d.property + ": " + d.describe(self) + "\r";
  }
  --level;
  return s + kzo_detail::indent(level) + "}\r";
}

template <class T>
const kzo_detail::FieldTable& YrkKzoObjectV2<T>::table() {
  static const kzo_detail::FieldTable t = buildTable();
  return t;
}

template <class T>
template <size_t... I>
void YrkKzoObjectV2<T>::packStatic(const T& self, YrkKzoOutputStream& out, const Field* f, std::index_sequence<I...>) {
  static constexpr auto props = T::kzoProperties();
  (props[kzo_detail::kStaticPlan<T>.order[I]].pack(self, out, f[I].info), ...);
}

template <class T>
template <size_t... I>
void YrkKzoObjectV2<T>::unpackStatic(T& self, YrkKzoInputStream& in, const Field* f, std::index_sequence<I...>) {
  static constexpr auto props = T::kzoProperties();
  (props[kzo_detail::kStaticPlan<T>.order[I]].unpack(self, in, f[I].info), ...);
}

template <class T>
kzo_detail::FieldTable YrkKzoObjectV2<T>::buildTable() {
  kzoRegisterClass(T::kzoClassName, &make);
  const auto props = T::kzoProperties();
  std::vector<kzo_detail::FieldName> names;
  names.reserve(props.size());
  for (const auto& d : props) names.push_back({d.property, d.typeCode, d.prepare});
  if constexpr (kzo_detail::kStaticPlan<T>.ok) {
    constexpr auto& plan = kzo_detail::kStaticPlan<T>;
    return kzo_detail::buildFieldTable(names, std::span(plan.tags.data(), plan.count), true);
  } else {
    return kzo_detail::buildFieldTable(names, {}, false);
  }
}

template <class T>
std::shared_ptr<YrkKzoObject> YrkKzoObjectV2<T>::make() {
  return std::make_shared<T>();
}

}  // namespace yrk
