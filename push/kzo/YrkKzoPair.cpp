/*
 * Parses short type strings into key and value pairs, and keeps a process-wide table from class
 * names to factories. The parser branches on the first letter and recurses on slices of the
 * string, with class names at the leaves resolved through the table. A class therefore has to be
 * registered before a string naming it is parsed, or its leaf is marked Unknown.
 */
#include "push/kzo/YrkKzoPair.h"

#include <mutex>
#include <unordered_map>

#include "push/kzo/KzoLog.h"

namespace yrk {
namespace {

// The mutex guards classes; registration and lookup both hold it.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, KzoObjectFactory> classes;
};

Registry& registry() {
  // Built on first use, so registering from another file's static initializer works in whatever
  // order those run.
  static Registry r;
  return r;
}

std::string className(const std::optional<KzoDescription>& d) {
  if (!d) return "(null)";
  if (const auto* c = std::get_if<KzoClass>(&*d)) return c->name;
  // A nested pair is not expanded, so "VOString" prints as "<(null), String>" but a pair inside a
  // pair shows only this name.
  return "YrkKzoPair";
}

}  // namespace

void kzoRegisterClass(std::string_view name, KzoObjectFactory make) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // emplace keeps the first factory when a name is registered twice.
  r.classes.emplace(std::string(name), make);
}

KzoClass kzoClassNamed(std::string_view name) {
  // Built-in names are answered before the table, so a class registered under one of them is not
  // returned.
  if (name == "String") return {KzoClass::Kind::String, std::string(name), nullptr};
  if (name == "Number") return {KzoClass::Kind::Number, std::string(name), nullptr};
  if (name == "Data") return {KzoClass::Kind::Data, std::string(name), nullptr};
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.classes.find(std::string(name));
  if (it == r.classes.end()) return {KzoClass::Kind::Unknown, std::string(name), nullptr};
  return {KzoClass::Kind::Object, std::string(name), it->second};
}

// Value comes before key, the reverse of the printed order; both have the same type, so the
// compiler won't catch a swap.
std::shared_ptr<const YrkKzoPair> YrkKzoPair::pairWithValue(std::optional<KzoDescription> value,
                                                            std::optional<KzoDescription> key) {
  auto pair = std::make_shared<YrkKzoPair>();
  pair->key = std::move(key);
  pair->value = std::move(value);
  return pair;
}

std::string YrkKzoPair::description() const { return "<" + className(key) + ", " + className(value) + ">"; }

std::optional<KzoDescription> YrkKzoPair::analyzeExtStr(std::string_view ext) {
  constexpr std::string_view kOp = "+[YrkKzoPair analyzeExtStr:]";
  if (!ext.empty() && ext[0] == 'M') {
    // Two decimal digits give the length of the key description.
    if (ext.size() < 3 || ext[1] < '0' || ext[1] > '9' || ext[2] < '0' || ext[2] > '9') {
      kzoCheckFailed(kOp, 1, "keyLength > 0");
      return std::nullopt;
    }
    const size_t n = static_cast<size_t>((ext[1] - '0') * 10 + (ext[2] - '0'));
    // The size check above keeps this subtraction from wrapping. In "M07OStringONumber", n is 7
    // and 14 characters remain, so the key is "OString" and the value "ONumber".
    if (n > ext.size() - 3) {
      kzoCheckFailed(kOp, 2, "keyLength <= extStr.length");
      return std::nullopt;
    }
    auto key = analyzeExtStr(ext.substr(3, n));
    auto value = analyzeExtStr(ext.substr(3 + n));
    // A half that fails to parse is left absent and the pair is still returned.
    return KzoDescription(pairWithValue(std::move(value), std::move(key)));
  }
  if (!ext.empty() && ext[0] == 'O') return KzoDescription(kzoClassNamed(ext.substr(1)));
  if (!ext.empty() && ext[0] == 'V') {
    return KzoDescription(pairWithValue(analyzeExtStr(ext.substr(1)), std::nullopt));
  }
  kzoCheckFailed(kOp, 3, "0");
  return std::nullopt;
}

std::shared_ptr<const YrkKzoPair> YrkKzoPair::pairFromExtStr(std::string_view ext) {
  constexpr std::string_view kOp = "+[YrkKzoPair pairFromExtStr:]";
  if (ext.size() >= 128) kzoCheckFailed(kOp, 1, "extStr.length < 128");
  auto d = analyzeExtStr(ext);
  // A bare class such as "OString" parses but holds no pair, so it ends in the null return below.
  const auto* pair = d ? std::get_if<std::shared_ptr<const YrkKzoPair>>(&*d) : nullptr;
  if (!pair) {
    kzoCheckFailed(kOp, 2, "description is a pair");
    return nullptr;
  }
  return *pair;
}

}  // namespace yrk
