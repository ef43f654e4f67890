#pragma once
// Keyed archives: object graphs written as a property list in the platform's published layout.
//
//   { "$archiver": "NSKeyedArchiver", "$version": 100000,
//     "$objects": [ "$null", ...objects... ], "$top": { "root": UID } }
//
// An object is a dictionary of its keys plus "$class" -> UID of { "$classname", "$classes" }
// (the class chain, most derived first). Strings, numbers and bytes sit in the object table as
// plain values; arrays, dictionaries, dates and the null marker are objects of the foundation
// classes "NSArray", "NSDictionary", "NSDate" and "NSNull". References are UIDs into the table;
// UID 0 ("$null") is an absent object.
//
// Decoding only creates the classes it is given (by name, with a factory), plus those foundation
// values. Damaged archives, references out of range and objects that contain themselves fail the
// decode with an error; they never crash it.

#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/plist/PlistValue.h"
#include "platform/plist/PropertyList.h"

namespace platform {

class KeyedArchiver;
class KeyedUnarchiver;

// A class whose objects can be archived. The archive names it by className(), followed by
// superclassNames() and "NSObject".
class Archivable {
 public:
  virtual ~Archivable() = default;
  virtual std::string className() const = 0;
  virtual std::vector<std::string> superclassNames() const { return {}; }
  virtual void encodeWithCoder(KeyedArchiver& coder) const = 0;
  // Called on a fresh object from the class's factory. Returning false makes this object absent
  // where it is referenced (the decode as a whole goes on).
  virtual bool initWithCoder(KeyedUnarchiver& coder) = 0;
};

// The platform's null marker object, distinct from an absent object.
struct ArchivedNull {
  bool operator==(const ArchivedNull&) const = default;
};

// One value of an archived graph: a plain value (string, number, bytes, date), a list, a
// dictionary with text keys, the null marker, or an object of an archivable class. A null
// object pointer stands for an absent object (it encodes as "$null").
class ArchivedObject {
 public:
  using Array = std::vector<ArchivedObject>;
  using Dictionary = std::map<std::string, ArchivedObject, std::less<>>;

  ArchivedObject(ArchivedNull) : v_(ArchivedNull{}) {}
  ArchivedObject(std::nullptr_t) : v_(std::shared_ptr<Archivable>()) {}
  ArchivedObject(std::shared_ptr<Archivable> object) : v_(std::move(object)) {}
  template <class T>
  requires std::derived_from<T, Archivable> ArchivedObject(std::shared_ptr<T> object)
      : v_(std::shared_ptr<Archivable>(std::move(object))) {}
  ArchivedObject(Array v) : v_(std::move(v)) {}
  ArchivedObject(Dictionary v) : v_(std::move(v)) {}
  // Arrays and dictionaries of a property list become lists and dictionaries of objects.
  ArchivedObject(const PlistValue& value);
  template <class T>
  requires(std::constructible_from<PlistValue, T> && !std::same_as<std::decay_t<T>, PlistValue> &&
           !std::same_as<std::decay_t<T>, std::nullptr_t> && !std::same_as<std::decay_t<T>, Array> &&
           !std::same_as<std::decay_t<T>, Dictionary>) ArchivedObject(T&& v)
      : ArchivedObject(PlistValue(std::forward<T>(v))) {}

  bool isNull() const { return std::holds_alternative<ArchivedNull>(v_); }
  // Strings, numbers, bytes and dates.
  const PlistValue* value() const { return std::get_if<PlistValue>(&v_); }
  const std::string* string() const { return value() ? value()->string() : nullptr; }
  const PlistValue::Data* data() const { return value() ? value()->data() : nullptr; }
  std::optional<int64_t> int64Value() const { return value() ? value()->int64Value() : std::nullopt; }
  const Array* array() const { return std::get_if<Array>(&v_); }
  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&v_); }
  std::shared_ptr<Archivable> object() const {
    auto* p = std::get_if<std::shared_ptr<Archivable>>(&v_);
    return p ? *p : nullptr;
  }
  // The object when it is a T or derives from it.
  template <class T>
  std::shared_ptr<T> objectAs() const {
    return std::dynamic_pointer_cast<T>(object());
  }

 private:
  friend class KeyedArchiver;
  std::variant<ArchivedNull, PlistValue, Array, Dictionary, std::shared_ptr<Archivable>> v_;
};

// The classes a decode may create, by archived class name.
class ArchiveClassList {
 public:
  using Factory = std::function<std::shared_ptr<Archivable>()>;
  ArchiveClassList& add(std::string className, Factory factory);
  template <class T>
  ArchiveClassList& add(std::string className) {
    return add(std::move(className), [] { return std::make_shared<T>(); });
  }
  const Factory* find(std::string_view className) const;

 private:
  std::map<std::string, Factory, std::less<>> factories_;
};

class KeyedArchiver {
 public:
  KeyedArchiver() = default;

  // One object under "root", as a binary property list.
  static PlistResult<std::vector<uint8_t>> archivedDataWithRootObject(const ArchivedObject& root,
                                                                      PlistFormat format = PlistFormat::Binary);

  // At the top level these name top objects; inside encodeWithCoder they are the object's keys.
  void encodeObject(const ArchivedObject& object, std::string_view key);
  void encodeBool(bool value, std::string_view key);
  void encodeInt(int64_t value, std::string_view key);
  void encodeInt32(int32_t value, std::string_view key) { encodeInt(value, key); }
  void encodeInt64(int64_t value, std::string_view key) { encodeInt(value, key); }
  void encodeDouble(double value, std::string_view key);

  // The finished archive; an error when some object could not be encoded (a cycle, a value the
  // format cannot hold, nesting past the limit).
  PlistResult<PlistValue> archive() const;
  PlistResult<std::vector<uint8_t>> finishEncoding(PlistFormat format = PlistFormat::Binary) const;

 private:
  PlistUid reference(const ArchivedObject& object);
  PlistUid classReference(const std::vector<std::string>& chain);
  PlistUid append(PlistValue value);
  void put(std::string_view key, PlistValue value);
  void fail(std::string why);

  PlistValue::Array objects_{PlistValue("$null")};
  PlistValue::Dictionary top_;
  std::vector<PlistValue::Dictionary*> frames_;
  std::unordered_map<const Archivable*, uint64_t> done_;
  std::vector<std::shared_ptr<Archivable>> kept_;  // keeps addresses in done_ from being reused
  size_t depth_ = 0;
  std::set<const Archivable*> active_;
  std::map<std::string, uint64_t, std::less<>> strings_;
  std::map<std::vector<std::string>, uint64_t> classes_;
  std::optional<std::string> error_;
};

// Answers for archived classes this program lacks. Slots are optional.
struct KeyedUnarchiverDelegate {
  // Given the archived class name and its recorded chain (most derived first), the name of an
  // allowed class to create instead, or nullopt to fail the decode.
  std::function<std::optional<std::string>(KeyedUnarchiver& unarchiver, const std::string& className,
                                           const std::vector<std::string>& classNames)>
      cannotDecodeObjectOfClassName;
};

class KeyedUnarchiver {
 public:
  // Reads the archive container; error() tells whether it is usable.
  KeyedUnarchiver(std::span<const uint8_t> archive, ArchiveClassList classes);
  // Bytes, never a data value taken as the archive itself.
  KeyedUnarchiver(const std::vector<uint8_t>& archive, ArchiveClassList classes)
      : KeyedUnarchiver(std::span<const uint8_t>(archive), std::move(classes)) {}
  // An archive already read as a property list.
  KeyedUnarchiver(PlistValue archive, ArchiveClassList classes);
  KeyedUnarchiver(const KeyedUnarchiver&) = delete;
  KeyedUnarchiver& operator=(const KeyedUnarchiver&) = delete;

  // The object under "root" of `archive`, creating only the listed classes.
  static PlistResult<ArchivedObject> unarchivedObject(std::span<const uint8_t> archive,
                                                      const ArchiveClassList& classes);

  // Archived class name -> a listed class name to create for it.
  void setClass(std::string className, std::string forClassName);
  void setDelegate(std::weak_ptr<KeyedUnarchiverDelegate> delegate) { delegate_ = std::move(delegate); }

  // A top object; an error when it is missing, absent or anything in it failed.
  PlistResult<ArchivedObject> decodeTopLevelObject(std::string_view key = "root");

  // Inside initWithCoder these read the object's keys; at the top level, the top objects.
  bool containsValue(std::string_view key) const;
  std::optional<ArchivedObject> decodeObject(std::string_view key);
  std::optional<std::string> decodeString(std::string_view key);
  std::optional<PlistValue::Data> decodeData(std::string_view key);
  // The object under `key` when it is a T or derives from it; null otherwise (no error).
  template <class T>
  std::shared_ptr<T> decodeObjectOfClass(std::string_view key) {
    auto o = decodeObject(key);
    return o ? o->objectAs<T>() : nullptr;
  }
  // Missing keys read as false / 0; a value that does not fit fails the decode.
  bool decodeBool(std::string_view key);
  int64_t decodeInt(std::string_view key) { return decodeInt64(key); }
  int32_t decodeInt32(std::string_view key);
  int64_t decodeInt64(std::string_view key);
  double decodeDouble(std::string_view key);

  // Lets initWithCoder fail the whole decode (for example on a value of the wrong kind).
  void failWithError(std::string why);
  const std::optional<std::string>& error() const { return error_; }

 private:
  const PlistValue* lookup(std::string_view key) const;
  std::optional<ArchivedObject> decodeReference(const PlistValue& ref);
  std::optional<ArchivedObject> decodeAt(uint64_t uid);
  std::optional<ArchivedObject> decodeInstance(uint64_t uid, const PlistValue::Dictionary& dict);
  std::optional<std::string> resolveClass(const PlistValue& classRef, std::vector<std::string>& chain);
  std::optional<ArchivedObject> fail(std::string why);
  std::optional<int64_t> integerAt(std::string_view key);

  void open(PlistValue archive);

  ArchiveClassList classes_;
  std::map<std::string, std::string, std::less<>> classMap_;
  std::weak_ptr<KeyedUnarchiverDelegate> delegate_;
  std::optional<PlistValue> archive_;
  const PlistValue::Array* objects_ = nullptr;
  const PlistValue::Dictionary* top_ = nullptr;
  std::vector<const PlistValue::Dictionary*> frames_;
  std::unordered_map<uint64_t, std::shared_ptr<Archivable>> decoded_;
  std::set<uint64_t> active_;
  size_t depth_ = 0;
  uint64_t budget_ = 0;  // visits left, set from the table size
  std::optional<std::string> error_;
};

}  // namespace platform
