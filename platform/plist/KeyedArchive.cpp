/*
 * Writes and reads object graphs in the NSKeyedArchiver layout: a flat "$objects" table whose
 * entries refer to each other by index, and a "$top" dictionary naming the roots. Archiver and
 * unarchiver both keep a stack of field dictionaries; while an object encodes or decodes itself,
 * its keyed calls act on the innermost one, and otherwise on the top. Both record the first error
 * and go on returning empty results, so callers must look at the final result. Class names are
 * resolved against the built-in kinds and the caller's class list before anything is made.
 */
#include "platform/plist/KeyedArchive.h"

#include <cmath>

namespace platform {
namespace {

// Written into each archive and required on reading; any other version is refused.
constexpr int64_t kArchiveVersion = 100000;
// Applies to writing and reading alike: 256 nested levels pass and the 257th fails, which bounds
// the recursion.
constexpr size_t kArchiveMaxDepth = 256;

using Chain = std::vector<std::string>;

// Class chains run from the class itself up to its root. classReference takes the first name as
// "$classname" and the whole list as "$classes".
const Chain kArrayChain{"NSArray", "NSObject"};
const Chain kDictionaryChain{"NSDictionary", "NSObject"};
const Chain kNullChain{"NSNull", "NSObject"};
const Chain kDateChain{"NSDate", "NSObject"};

// None means the name is not built in, so a factory from the class list has to make the object.
enum class Builtin { None, Array, Dictionary, String, Data, Date, Null };

// Sets and ordered sets count as arrays because they too keep their elements under "NS.objects".
// They decode to a plain list in stored order, with repeated elements kept.
Builtin builtinFor(std::string_view name) {
  if (name == "NSArray" || name == "NSMutableArray" || name == "NSSet" || name == "NSMutableSet" ||
      name == "NSOrderedSet" || name == "NSMutableOrderedSet")
    return Builtin::Array;
  if (name == "NSDictionary" || name == "NSMutableDictionary") return Builtin::Dictionary;
  if (name == "NSString" || name == "NSMutableString") return Builtin::String;
  if (name == "NSData" || name == "NSMutableData") return Builtin::Data;
  if (name == "NSDate") return Builtin::Date;
  if (name == "NSNull") return Builtin::Null;
  return Builtin::None;
}

// The archive reserves keys that start with "$"; an object's own such key gets one more.
std::string escapeKey(std::string_view key) {
  std::string k(key);
  if (!k.empty() && k[0] == '$') k.insert(0, "$");
  return k;
}

}  // namespace

// ---- ArchivedObject -----------------------------------------------------------------------------

ArchivedObject::ArchivedObject(const PlistValue& value) : v_(ArchivedNull{}) {
  // Containers are converted element by element, so that nested values become ArchivedObjects too.
  // Anything else is kept as the plist value it is.
  if (auto* a = value.array()) {
    Array out;
    out.reserve(a->size());
    for (const auto& item : *a) out.emplace_back(item);
    v_ = std::move(out);
  } else if (auto* d = value.dictionary()) {
    Dictionary out;
    for (const auto& [k, item] : *d) out.emplace(k, ArchivedObject(item));
    v_ = std::move(out);
  } else {
    v_ = value;
  }
}

// Adding a name again replaces its earlier factory. Returning the list itself lets calls be
// chained.
ArchiveClassList& ArchiveClassList::add(std::string className, Factory factory) {
  factories_.insert_or_assign(std::move(className), std::move(factory));
  return *this;
}

const ArchiveClassList::Factory* ArchiveClassList::find(std::string_view className) const {
  auto it = factories_.find(className);
  return it == factories_.end() ? nullptr : &it->second;
}

// ---- KeyedArchiver ------------------------------------------------------------------------------

PlistResult<std::vector<uint8_t>> KeyedArchiver::archivedDataWithRootObject(const ArchivedObject& root,
                                                                            PlistFormat format) {
  KeyedArchiver archiver;
  archiver.encodeObject(root, "root");
  return archiver.finishEncoding(format);
}

// Keeps the first error only, as later ones tend to follow from it.
void KeyedArchiver::fail(std::string why) {
  if (!error_) error_ = std::move(why);
}

// Stores into the object being encoded, or into "$top" when none is. A key used twice keeps its
// last value.
void KeyedArchiver::put(std::string_view key, PlistValue value) {
  PlistValue::Dictionary& into = frames_.empty() ? top_ : *frames_.back();
  into.insert_or_assign(escapeKey(key), std::move(value));
}

// The index of the new entry is its UID, so entries may never be removed or reordered.
PlistUid KeyedArchiver::append(PlistValue value) {
  objects_.push_back(std::move(value));
  return PlistUid{objects_.size() - 1};
}

// Each distinct chain is described once and then shared. The whole chain is the look-up key, so
// two classes with the same name but different superclasses get separate entries.
PlistUid KeyedArchiver::classReference(const Chain& chain) {
  if (auto it = classes_.find(chain); it != classes_.end()) return PlistUid{it->second};
  PlistValue::Array names(chain.begin(), chain.end());
  PlistUid uid = append(PlistValue::Dictionary{{"$classname", chain.front()}, {"$classes", std::move(names)}});
  classes_.emplace(chain, uid.value);
  return uid;
}

// Adds the object and all it refers to, and returns its index. After an error it returns 0 without
// adding anything; that index never reaches a caller's archive, because archive() then fails.
PlistUid KeyedArchiver::reference(const ArchivedObject& object) {
  if (error_) return PlistUid{0};
  if (depth_ >= kArchiveMaxDepth) {
    fail("nested too deeply");
    return PlistUid{0};
  }
  struct Depth {
    size_t& d;
    explicit Depth(size_t& dd) : d(dd) { ++d; }
    ~Depth() { --d; }
  } depth(depth_);

  // An explicit null becomes an NSNull entry, unlike an empty object pointer, which becomes
  // reference 0 further down.
  if (object.isNull()) return append(PlistValue::Dictionary{{"$class", classReference(kNullChain)}});

  if (const PlistValue* v = object.value()) {
    if (const std::string* s = v->string()) {
      // Equal strings share one entry, which matters for dictionary keys that recur in many
      // objects. Numbers and data get a new entry each time.
      if (auto it = strings_.find(*s); it != strings_.end()) return PlistUid{it->second};
      PlistUid uid = append(*v);
      strings_.emplace(*s, uid.value);
      return uid;
    }
    // Dates are wrapped in an NSDate instance holding seconds since 2001, the form that the Date
    // case of decodeInstance reads.
    if (auto date = v->dateValue()) {
      return append(
          PlistValue::Dictionary{{"NS.time", plistSecondsSince2001(*date)}, {"$class", classReference(kDateChain)}});
    }
    if (v->uidValue()) {
      fail("a UID is not an object");
      return PlistUid{0};
    }
    return append(*v);
  }

  if (const auto* a = object.array()) {
    // The placeholder claims the list's index before its elements are added, so the list comes
    // before them in the table. The entry is filled in by index afterwards, since adding elements
    // can move the table's storage.
    const PlistUid uid = append(PlistValue("$null"));
    PlistValue::Array refs;
    refs.reserve(a->size());
    for (const auto& item : *a) refs.emplace_back(reference(item));
    objects_[uid.value] =
        PlistValue::Dictionary{{"NS.objects", std::move(refs)}, {"$class", classReference(kArrayChain)}};
    return uid;
  }

  if (const auto* d = object.dictionary()) {
    const PlistUid uid = append(PlistValue("$null"));
    PlistValue::Array keys, values;
    // Keys and values go into two parallel lists; position i in one belongs to position i in the
    // other.
    for (const auto& [k, item] : *d) {
      keys.emplace_back(reference(ArchivedObject(k)));
      values.emplace_back(reference(item));
    }
    objects_[uid.value] = PlistValue::Dictionary{
        {"NS.keys", std::move(keys)}, {"NS.objects", std::move(values)}, {"$class", classReference(kDictionaryChain)}};
    return uid;
  }

  const std::shared_ptr<Archivable> obj = object.object();
  // Reference 0 is what decodeAt reads as an absent object.
  if (!obj) return PlistUid{0};
  // A finished object is reused by address, so one shared by two owners is stored once. An object
  // that is still active but not finished has been reached from within itself, which is a cycle.
  if (auto it = done_.find(obj.get()); it != done_.end()) return PlistUid{it->second};
  if (active_.count(obj.get())) {
    fail("object graph has a cycle through class " + obj->className());
    return PlistUid{0};
  }
  Chain chain{obj->className()};
  for (auto& s : obj->superclassNames()) chain.push_back(std::move(s));
  // Chains end in NSObject whether or not the class lists it: an object giving "B" with superclass
  // "A" yields B, A, NSObject.
  if (chain.back() != "NSObject") chain.push_back("NSObject");

  const PlistUid uid = append(PlistValue("$null"));
  active_.insert(obj.get());
  PlistValue::Dictionary fields;
  // encodeWithCoder calls back into the encode methods, which write to this local dictionary
  // through the frame. The frame must be popped before the dictionary is moved into the table.
  frames_.push_back(&fields);
  obj->encodeWithCoder(*this);
  frames_.pop_back();
  active_.erase(obj.get());
  // Cannot clash with a field of the object's own, since put() turns a key "$class" into
  // "$$class".
  fields.insert_or_assign("$class", classReference(chain));
  objects_[uid.value] = std::move(fields);
  done_.emplace(obj.get(), uid.value);
  // Holds the object for the archiver's lifetime. Were it freed, a new object could get the same
  // address and be mistaken for it in done_.
  kept_.push_back(obj);
  return uid;
}

// The reference is built first; nested objects push and pop their own frames, so put() then finds
// the caller's frame on top again.
void KeyedArchiver::encodeObject(const ArchivedObject& object, std::string_view key) {
  const PlistUid uid = reference(object);
  put(key, uid);
}

void KeyedArchiver::encodeBool(bool value, std::string_view key) { put(key, value); }
void KeyedArchiver::encodeInt(int64_t value, std::string_view key) { put(key, value); }
void KeyedArchiver::encodeDouble(double value, std::string_view key) { put(key, value); }

// Works on copies of the table and the top, so it leaves the archiver's state as it was.
PlistResult<PlistValue> KeyedArchiver::archive() const {
  if (error_) return PlistResult<PlistValue>::failure(*error_);
  return PlistResult<PlistValue>::success(PlistValue::Dictionary{
      {"$archiver", "NSKeyedArchiver"},
      {"$version", kArchiveVersion},
      {"$objects", objects_},
      {"$top", top_},
  });
}

PlistResult<std::vector<uint8_t>> KeyedArchiver::finishEncoding(PlistFormat format) const {
  auto a = archive();
  if (!a) return PlistResult<std::vector<uint8_t>>::failure(a.error);
  return writePropertyList(*a, format);
}

// ---- KeyedUnarchiver ----------------------------------------------------------------------------

KeyedUnarchiver::KeyedUnarchiver(std::span<const uint8_t> archive, ArchiveClassList classes)
    : classes_(std::move(classes)) {
  // A constructor has no result to fail with, so a parse error is kept in error_ and comes out of
  // the first decodeTopLevelObject call.
  auto plist = readPropertyList(archive);
  if (!plist) {
    error_ = "not a keyed archive: " + plist.error;
    return;
  }
  open(std::move(*plist.value));
}

KeyedUnarchiver::KeyedUnarchiver(PlistValue archive, ArchiveClassList classes) : classes_(std::move(classes)) {
  open(std::move(archive));
}

void KeyedUnarchiver::open(PlistValue archive) {
  archive_ = std::move(archive);
  const PlistValue* archiver = archive_->find("$archiver");
  if (!archiver || !archiver->string() || *archiver->string() != "NSKeyedArchiver") {
    error_ = "not a keyed archive";
    return;
  }
  const PlistValue* version = archive_->find("$version");
  // A version that is missing or not an integer is refused in the same way as a different number.
  if (!version || version->int64Value() != kArchiveVersion) {
    error_ = "unsupported archive version";
    return;
  }
  const PlistValue* objects = archive_->find("$objects");
  const PlistValue* top = archive_->find("$top");
  if (!objects || !objects->array() || objects->array()->empty() || !top || !top->dictionary()) {
    error_ = "archive lacks its object table or top";
    return;
  }
  // Both pointers lead into archive_, which must therefore stay unchanged as long as decoding goes
  // on.
  objects_ = objects->array();
  top_ = top->dictionary();
  // A sound archive visits each entry about once (objects are decoded once and shared); lists
  // referenced over and over are what this stops.
  budget_ = 4 * objects_->size() + 16384;
}

PlistResult<ArchivedObject> KeyedUnarchiver::unarchivedObject(std::span<const uint8_t> archive,
                                                              const ArchiveClassList& classes) {
  KeyedUnarchiver unarchiver(archive, classes);
  return unarchiver.decodeTopLevelObject("root");
}

// Stored under the archived name: setClass("New", "Old") makes entries of class "Old" decode as
// "New".
void KeyedUnarchiver::setClass(std::string className, std::string forClassName) {
  classMap_.insert_or_assign(std::move(forClassName), std::move(className));
}

void KeyedUnarchiver::failWithError(std::string why) {
  if (!error_) error_ = std::move(why);
}

std::optional<ArchivedObject> KeyedUnarchiver::fail(std::string why) {
  failWithError(std::move(why));
  return std::nullopt;
}

// Looks in the object being decoded, or in the top when there is none. The key is escaped as on
// writing, so an object asking for "$class" gets its own "$$class" field and not the class
// reference.
const PlistValue* KeyedUnarchiver::lookup(std::string_view key) const {
  const PlistValue::Dictionary* d = frames_.empty() ? top_ : frames_.back();
  if (!d) return nullptr;
  auto it = d->find(escapeKey(key));
  return it == d->end() ? nullptr : &it->second;
}

bool KeyedUnarchiver::containsValue(std::string_view key) const { return lookup(key) != nullptr; }

PlistResult<ArchivedObject> KeyedUnarchiver::decodeTopLevelObject(std::string_view key) {
  using R = PlistResult<ArchivedObject>;
  if (error_) return R::failure(*error_);
  // Inside initWithCoder a look-up would search that object's fields instead of the top, so the
  // call is refused.
  if (!frames_.empty()) return R::failure("top objects are read outside initWithCoder");
  auto o = decodeObject(key);
  if (error_) return R::failure(*error_);
  // A missing key and a root stored as reference 0 both end here, because neither sets error_.
  if (!o) return R::failure("no object under \"" + std::string(key) + "\"");
  return R::success(std::move(*o));
}

// An empty result means either absent or failed; error_ tells which.
std::optional<ArchivedObject> KeyedUnarchiver::decodeObject(std::string_view key) {
  if (error_) return std::nullopt;
  const PlistValue* v = lookup(key);
  if (!v) return std::nullopt;
  return decodeReference(*v);
}

// A value of another type gives nullopt and records no error, so the rest of the archive can still
// be decoded.
std::optional<std::string> KeyedUnarchiver::decodeString(std::string_view key) {
  auto o = decodeObject(key);
  if (!o || !o->string()) return std::nullopt;
  return *o->string();
}

std::optional<PlistValue::Data> KeyedUnarchiver::decodeData(std::string_view key) {
  auto o = decodeObject(key);
  if (!o || !o->data()) return std::nullopt;
  return *o->data();
}

std::optional<ArchivedObject> KeyedUnarchiver::decodeReference(const PlistValue& ref) {
  if (auto uid = ref.uidValue()) return decodeAt(uid->value);
  // Plain values stored in place of a reference are read as they are.
  switch (ref.type()) {
    // Containers have to come through the object table, where depth, budget and cycles are
    // checked. One stored inline is refused.
    case PlistValue::Type::Array:
    case PlistValue::Type::Dictionary: return fail("expected an object reference");
    default: return ArchivedObject(ref);
  }
}

std::optional<ArchivedObject> KeyedUnarchiver::decodeAt(uint64_t uid) {
  if (error_) return std::nullopt;
  if (uid == 0) return std::nullopt;  // "$null": absent
  if (!objects_ || uid >= objects_->size()) return fail("reference out of range");
  // Each visit costs one unit, so lists shared many times over cannot expand without bound.
  if (budget_ == 0) return fail("archive too large");
  // Charged before decoded_ is consulted, so even a repeated reference to a finished object costs
  // a unit.
  --budget_;
  if (depth_ >= kArchiveMaxDepth) return fail("nested too deeply");
  struct Depth {
    size_t& d;
    explicit Depth(size_t& dd) : d(dd) { ++d; }
    ~Depth() { --d; }
  } depth(depth_);

  const PlistValue& v = (*objects_)[uid];
  switch (v.type()) {
    case PlistValue::Type::Dictionary: return decodeInstance(uid, *v.dictionary());
    case PlistValue::Type::Array:
    case PlistValue::Type::Uid: return fail("malformed object in the table");
    default: return ArchivedObject(v);
  }
}

// Returns the name to build, after renaming through classMap_, and fills the chain with the
// archived class names. A result is always a built-in kind or a class in the list.
std::optional<std::string> KeyedUnarchiver::resolveClass(const PlistValue& classRef, Chain& chain) {
  auto uid = classRef.uidValue();
  if (!uid || uid->value == 0 || !objects_ || uid->value >= objects_->size()) {
    fail("object has no class");
    return std::nullopt;
  }
  const PlistValue& cls = (*objects_)[uid->value];
  const PlistValue* name = cls.find("$classname");
  if (!name || !name->string()) {
    fail("malformed class description");
    return std::nullopt;
  }
  chain.clear();
  if (const PlistValue* classes = cls.find("$classes"); classes && classes->array()) {
    for (const auto& c : *classes->array()) {
      if (c.string()) chain.push_back(*c.string());
    }
  }
  // Without a usable "$classes" list the chain is the class name alone.
  if (chain.empty()) chain.push_back(*name->string());

  auto known = [&](std::string_view n) { return builtinFor(n) != Builtin::None || classes_.find(n); };
  std::string wanted = *name->string();
  if (auto it = classMap_.find(wanted); it != classMap_.end()) wanted = it->second;
  if (known(wanted)) return wanted;
  // The delegate gets one chance to name a substitute, and its answer must itself be known. The
  // answer is not passed through classMap_ again.
  if (auto delegate = delegate_.lock(); delegate && delegate->cannotDecodeObjectOfClassName) {
    if (auto answer = delegate->cannotDecodeObjectOfClassName(*this, wanted, chain); answer && known(*answer)) {
      return *answer;
    }
  }
  fail("class \"" + wanted + "\" is not allowed");
  return std::nullopt;
}

std::optional<ArchivedObject> KeyedUnarchiver::decodeInstance(uint64_t uid, const PlistValue::Dictionary& dict) {
  // Only instances made by a factory are kept here, so repeated references yield the same object.
  // Built-in containers are decoded afresh each time. A stored null means that initWithCoder
  // turned the object down, and it stays absent for later references.
  if (auto it = decoded_.find(uid); it != decoded_.end()) {
    if (!it->second) return std::nullopt;
    return ArchivedObject(it->second);
  }
  if (active_.count(uid)) return fail("object refers to itself");
  const PlistValue* classRef = nullptr;
  if (auto it = dict.find("$class"); it != dict.end()) classRef = &it->second;
  // A reference aimed at a class description also fails here, as the descriptions KeyedArchiver
  // writes have no "$class".
  if (!classRef) return fail("object has no class");
  Chain chain;
  auto className = resolveClass(*classRef, chain);
  if (!className) return std::nullopt;

  active_.insert(uid);
  // Takes the entry out of active_ on every return path, so a later reference to the same entry is
  // not taken for a cycle.
  struct Leave {
    std::set<uint64_t>& s;
    uint64_t u;
    ~Leave() { s.erase(u); }
  } leave{active_, uid};

  auto field = [&](const char* key) -> const PlistValue* {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
  };
  auto refList = [&](const char* key) -> const PlistValue::Array* {
    const PlistValue* v = field(key);
    return v ? v->array() : nullptr;
  };

  switch (builtinFor(*className)) {
    case Builtin::Array: {
      const PlistValue::Array* refs = refList("NS.objects");
      if (!refs) return fail("malformed list");
      ArchivedObject::Array out;
      out.reserve(refs->size());
      for (const auto& r : *refs) {
        auto item = decodeReference(r);
        if (error_) return std::nullopt;
        // An absent element, such as reference 0, fails the whole list; it is not skipped.
        if (!item) return fail("list holds an absent element");
        out.push_back(std::move(*item));
      }
      return ArchivedObject(std::move(out));
    }
    case Builtin::Dictionary: {
      const PlistValue::Array* keys = refList("NS.keys");
      const PlistValue::Array* values = refList("NS.objects");
      // The two lists are paired by position, so their lengths have to match.
      if (!keys || !values || keys->size() != values->size()) return fail("malformed dictionary");
      ArchivedObject::Dictionary out;
      for (size_t i = 0; i < keys->size(); ++i) {
        auto k = decodeReference((*keys)[i]);
        if (error_) return std::nullopt;
        if (!k || !k->string()) return fail("dictionary key is not text");
        auto item = decodeReference((*values)[i]);
        if (error_) return std::nullopt;
        if (!item) return fail("dictionary holds an absent value");
        // If a key occurs twice, the later value wins.
        out.insert_or_assign(*k->string(), std::move(*item));
      }
      return ArchivedObject(std::move(out));
    }
    case Builtin::String: {
      const PlistValue* s = field("NS.string");
      if (!s || !s->string()) return fail("malformed string object");
      return ArchivedObject(*s);
    }
    case Builtin::Data: {
      const PlistValue* d = field("NS.data");
      // The bytes may be stored under either key; "NS.data" is tried first.
      if (!d) d = field("NS.bytes");
      if (!d || !d->data()) return fail("malformed data object");
      return ArchivedObject(*d);
    }
    case Builtin::Date: {
      const PlistValue* t = field("NS.time");
      std::optional<double> seconds;
      if (t) seconds = t->realValue();
      // A whole number of seconds may be stored as an integer, so that is tried when the value is
      // not a real.
      if (t && !seconds) {
        if (auto i = t->int64Value()) seconds = static_cast<double>(*i);
      }
      const auto date = seconds ? plistDateFromSeconds2001(*seconds) : std::nullopt;
      if (!date) return fail("malformed date");
      return ArchivedObject(PlistValue(*date));
    }
    case Builtin::Null: return ArchivedObject(ArchivedNull{});
    case Builtin::None: break;
  }

  const ArchiveClassList::Factory* factory = classes_.find(*className);
  // An empty factory and a factory that returns null are both reported as a class that could not
  // be made.
  std::shared_ptr<Archivable> object = factory && *factory ? (*factory)() : nullptr;
  if (!object) return fail("class \"" + *className + "\" could not be made");
  // The object's decode calls now read from its own entry. They may recurse into further objects,
  // each of which pushes and pops its own frame.
  frames_.push_back(&dict);
  const bool ok = object->initWithCoder(*this);
  frames_.pop_back();
  if (error_) return std::nullopt;
  // Returning false without an error makes just this object absent. An error recorded on the way
  // fails the whole decode, whatever initWithCoder returned.
  if (!ok) object.reset();
  decoded_.emplace(uid, object);
  if (!object) return std::nullopt;
  return ArchivedObject(std::move(object));
}

// Reads a number stored inline or behind a reference. A missing key or reference 0 gives nullopt
// without an error, which the decode methods turn into false or 0; a value that is no number is an
// error.
std::optional<int64_t> KeyedUnarchiver::integerAt(std::string_view key) {
  if (error_) return std::nullopt;
  const PlistValue* v = lookup(key);
  if (!v) return std::nullopt;
  if (auto uid = v->uidValue()) {
    if (uid->value == 0) return std::nullopt;
    if (!objects_ || uid->value >= objects_->size()) {
      failWithError("reference out of range");
      return std::nullopt;
    }
    v = &(*objects_)[uid->value];
  }
  if (auto b = v->boolValue()) return *b ? 1 : 0;
  if (auto i = v->int64Value()) return *i;
  if (auto d = v->realValue()) {
    // Converting a double outside the range of int64_t is undefined, so the bounds sit just inside
    // it, near 9.22e18. The fraction is cut off: 3.9 gives 3 and -3.9 gives -3.
    if (std::isfinite(*d) && *d >= -9.2e18 && *d <= 9.2e18) return static_cast<int64_t>(*d);
  }
  failWithError("value for \"" + std::string(key) + "\" is not a number that fits");
  return std::nullopt;
}

bool KeyedUnarchiver::decodeBool(std::string_view key) { return integerAt(key).value_or(0) != 0; }

int64_t KeyedUnarchiver::decodeInt64(std::string_view key) { return integerAt(key).value_or(0); }

int32_t KeyedUnarchiver::decodeInt32(std::string_view key) {
  const int64_t v = integerAt(key).value_or(0);
  // A value such as 2147483648 is an error and is not wrapped round to a negative number.
  if (v < INT32_MIN || v > INT32_MAX) {
    failWithError("value for \"" + std::string(key) + "\" does not fit 32 bits");
    return 0;
  }
  return static_cast<int32_t>(v);
}

double KeyedUnarchiver::decodeDouble(std::string_view key) {
  if (error_) return 0;
  const PlistValue* v = lookup(key);
  if (!v) return 0;
  // Follows only a valid reference. Reference 0 or one out of range is left to integerAt below,
  // which returns nothing for the first and records an error for the second.
  if (auto uid = v->uidValue(); uid && uid->value != 0 && objects_ && uid->value < objects_->size()) {
    v = &(*objects_)[uid->value];
  }
  if (auto d = v->realValue()) return *d;
  // Integers and booleans are accepted too, so a stored 3 reads as 3.0. Integers beyond 2^53 may
  // be rounded.
  return static_cast<double>(integerAt(key).value_or(0));
}

}  // namespace platform
