#pragma once
// Element descriptions of list and map fields, and the parser of their text form:
//   V<d>          a list whose elements are described by d
//   M<nn><k><v>   a map; the key description k has exactly nn characters, v is the rest
//   O<Class>      values of that class: "String", "Number", "Data" or a registered Kzo object class
// A pair with a key describes a map, a pair without one a list (element description in `value`).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace yrk {

class YrkKzoObject;

using KzoObjectFactory = std::shared_ptr<YrkKzoObject> (*)();

// A class as a description: what kind of value to read, and for Kzo objects how to make one.
struct KzoClass {
  enum class Kind { Number, String, Data, Object, Unknown };
  Kind kind = Kind::Unknown;
  std::string name;
  KzoObjectFactory make = nullptr;  // Object only
};

struct YrkKzoPair;
using KzoDescription = std::variant<KzoClass, std::shared_ptr<const YrkKzoPair>>;

struct YrkKzoPair {
  std::optional<KzoDescription> key;
  std::optional<KzoDescription> value;

  static std::shared_ptr<const YrkKzoPair> pairWithValue(std::optional<KzoDescription> value,
                                                         std::optional<KzoDescription> key);
  bool isMap() const { return key.has_value(); }
  // "<key class, value class>"
  std::string description() const;

  // One description to a pair or a class; nothing (logged "0") when it starts with another letter.
  static std::optional<KzoDescription> analyzeExtStr(std::string_view ext);
  // A whole element description, which must be a pair of at most 127 characters.
  static std::shared_ptr<const YrkKzoPair> pairFromExtStr(std::string_view ext);
};

// The class of that name ("String", "Number", "Data", or a registered Kzo object class); Unknown otherwise.
KzoClass kzoClassNamed(std::string_view name);
// Makes a Kzo object class known by name; the field tables register every class on first use.
void kzoRegisterClass(std::string_view name, KzoObjectFactory make);

}  // namespace yrk
