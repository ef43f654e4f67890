/*
 * Tests writing object graphs to the keyed archive layout of Apple's Foundation and reading them
 * back. Sig, SpecialSig and Owner are small archivable types: KeyedArchiver calls their
 * encodeWithCoder, and KeyedUnarchiver makes instances through an ArchiveClassList and fills them
 * with initWithCoder. An archive is a flat $objects table whose entries refer to one another by
 * index, which is how shared objects keep their identity and also how loops, bad indexes and huge
 * expansions can be written down. Some tests use archives the archiver made, others build the
 * table by hand or alter it to reach the error paths.
 */
#include "platform/plist/KeyedArchive.h"

#include <gtest/gtest.h>

#include <string>

namespace {
using platform::Archivable;
using platform::ArchiveClassList;
using platform::ArchivedNull;
using platform::ArchivedObject;
using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
using platform::KeyedUnarchiverDelegate;
using platform::PlistFormat;
using platform::PlistUid;
using platform::PlistValue;
using Data = PlistValue::Data;

// Uses one field for each kind of value the coder handles: text, bytes, 32-bit and wider integers,
// a flag, a double and an optional. The keys in encodeWithCoder and initWithCoder must match,
// since a value is found by its key alone.
struct Sig : Archivable {
  std::string name;
  Data sig;
  int32_t appid = 0;
  bool valid = false;
  double score = 0;
  std::optional<std::string> desc;
  int64_t dollar = 0;

  std::string className() const override { return "TestSig"; }
  void encodeWithCoder(KeyedArchiver& c) const override {
    c.encodeObject(name, "sigName");
    c.encodeObject(sig, "sig");
    c.encodeInt32(appid, "dwAppid");
    c.encodeBool(valid, "valid");
    c.encodeDouble(score, "score");
    // An empty desc writes no key at all, and decodeString then gives nullopt, so "not set" stays
    // distinct from an empty string.
    if (desc) c.encodeObject(*desc, "sigDesc");
    c.encodeInt(dollar, "$dollar");
  }
  bool initWithCoder(KeyedUnarchiver& c) override {
    name = c.decodeString("sigName").value_or("");
    sig = c.decodeData("sig").value_or(Data{});
    appid = c.decodeInt32("dwAppid");
    valid = c.decodeBool("valid");
    score = c.decodeDouble("score");
    desc = c.decodeString("sigDesc");
    dollar = c.decodeInt("$dollar");
    // Returning false tells the unarchiver to drop this object. The name "refuse me" is the switch
    // a later test uses to cause that.
    return name != "refuse me";
  }
};

struct SpecialSig : Sig {
  std::string extra;
  std::string className() const override { return "TestSpecialSig"; }
  // Lists the ancestors that go into the archive after the class's own name. NSObject is not named
  // here, yet it ends the recorded chain. A reader that lacks TestSpecialSig can use the chain to
  // settle for TestSig.
  std::vector<std::string> superclassNames() const override { return {"TestSig"}; }
  void encodeWithCoder(KeyedArchiver& c) const override {
    Sig::encodeWithCoder(c);
    c.encodeObject(extra, "extra");
  }
  bool initWithCoder(KeyedUnarchiver& c) override {
    // Reading extra before the base fields is fine although it was written after them, because
    // values are looked up by key. Returning the base result passes its refusal on.
    extra = c.decodeString("extra").value_or("");
    return Sig::initWithCoder(c);
  }
};

// Holds references in three forms, directly, in a list and in a dictionary, so one Sig can be
// reached by several routes. next links owners into chains, which the tests use for loops and deep
// nesting.
struct Owner : Archivable {
  std::shared_ptr<Sig> main;
  ArchivedObject::Array list;
  ArchivedObject::Dictionary byName;
  std::shared_ptr<Owner> next;

  std::string className() const override { return "TestOwner"; }
  void encodeWithCoder(KeyedArchiver& c) const override {
    c.encodeObject(main, "main");
    c.encodeObject(list, "list");
    c.encodeObject(byName, "byName");
    c.encodeObject(next, "next");
  }
  bool initWithCoder(KeyedUnarchiver& c) override {
    main = c.decodeObjectOfClass<Sig>("main");
    // The second check matters as much as the first: a value that is present but not an array
    // leaves list empty instead of being dereferenced.
    if (auto l = c.decodeObject("list"); l && l->array()) list = *l->array();
    if (auto d = c.decodeObject("byName"); d && d->dictionary()) byName = *d->dictionary();
    next = c.decodeObjectOfClass<Owner>("next");
    return true;
  }
};

// The classes an archive may bring to life in most tests here. SpecialSig is left out on purpose
// of the refusal and mapping tests, which add or map it themselves.
ArchiveClassList ownersAndSigs() { return ArchiveClassList().add<Owner>("TestOwner").add<Sig>("TestSig"); }

std::shared_ptr<Sig> makeSig(std::string name) {
  auto s = std::make_shared<Sig>();
  s->name = std::move(name);
  s->sig = {1, 2, 3};
  s->appid = -7;
  s->valid = true;
  // 0.25 has an exact binary form, so the tests can compare the decoded double with ==. The
  // negative appid above checks that the sign is kept.
  s->score = 0.25;
  s->desc = "described";
  s->dollar = 99;
  return s;
}

TEST(KeyedArchive, ObjectGraphsRoundTripWithSharedObjectsKept) {
  auto a = makeSig("A2");
  auto b = makeSig("D2");
  // b goes without a description, so the round trip also covers a key that is missing from the
  // archive.
  b->desc.reset();
  auto owner = std::make_shared<Owner>();
  owner->main = a;
  owner->list = {a, b, "text", 5, ArchivedNull{}};
  owner->byName = {{"a", a}, {"b", b}};
  // The root is a plain dictionary, not an Archivable, and mixes an object with bare values.
  // UINT64_MAX does not fit a signed 64-bit integer, so it has to come back through the unsigned
  // path.
  const ArchivedObject root = ArchivedObject::Dictionary{
      {"owner", owner},
      {"when", PlistValue(platform::PlistDate(std::chrono::microseconds(int64_t{1600000000} * 1000000)))},
      {"bytes", Data{9}},
      {"flag", false},
      {"big", UINT64_MAX},
  };

  // The same graph goes through both encodings, and the expectations are identical because the
  // format only changes how the table is written.
  for (auto format : {PlistFormat::Binary, PlistFormat::Xml}) {
    SCOPED_TRACE(format == PlistFormat::Binary ? "binary" : "xml");
    auto bytes = KeyedArchiver::archivedDataWithRootObject(root, format);
    ASSERT_TRUE(bytes) << bytes.error;
    auto decoded = KeyedUnarchiver::unarchivedObject(*bytes, ownersAndSigs());
    ASSERT_TRUE(decoded) << decoded.error;
    const auto& top = *decoded->dictionary();
    auto o = top.at("owner").objectAs<Owner>();
    ASSERT_NE(o, nullptr);
    ASSERT_NE(o->main, nullptr);
    EXPECT_EQ(o->main->name, "A2");
    EXPECT_EQ(o->main->sig, (Data{1, 2, 3}));
    EXPECT_EQ(o->main->appid, -7);
    EXPECT_TRUE(o->main->valid);
    EXPECT_EQ(o->main->score, 0.25);
    EXPECT_EQ(o->main->desc, "described");
    EXPECT_EQ(o->main->dollar, 99);
    ASSERT_EQ(o->list.size(), 5u);
    // One object archived once and referenced three times decodes to one object.
    EXPECT_EQ(o->list[0].object(), o->main);
    EXPECT_EQ(o->byName.at("a").object(), o->main);
    auto d2 = o->list[1].objectAs<Sig>();
    ASSERT_NE(d2, nullptr);
    EXPECT_EQ(d2->desc, std::nullopt);
    EXPECT_EQ(o->byName.at("b").object(), d2);
    EXPECT_EQ(*o->list[2].string(), "text");
    EXPECT_EQ(o->list[3].int64Value(), 5);
    EXPECT_TRUE(o->list[4].isNull());
    EXPECT_EQ(o->next, nullptr);
    EXPECT_EQ(top.at("when").value()->dateValue(), root.dictionary()->at("when").value()->dateValue());
    EXPECT_EQ(*top.at("bytes").data(), Data{9});
    EXPECT_EQ(top.at("flag").value()->boolValue(), false);
    EXPECT_EQ(top.at("big").value()->uint64Value(), UINT64_MAX);
  }
}

TEST(KeyedArchive, WritesThePublishedLayout) {
  // SpecialSig has a base class, so the recorded class chain holds more than the class itself.
  // Fields not set here keep their defaults, which is why zero, false and empty data are expected
  // below.
  auto s = std::make_shared<SpecialSig>();
  s->name = "A2";
  s->extra = "A2";  // equal strings share one table entry
  KeyedArchiver archiver;
  archiver.encodeObject(s, "root");
  auto archive = archiver.archive();
  ASSERT_TRUE(archive) << archive.error;

  EXPECT_EQ(*archive->find("$archiver"), PlistValue("NSKeyedArchiver"));
  EXPECT_EQ(*archive->find("$version"), PlistValue(100000));
  const auto& objects = *archive->find("$objects")->array();
  // Slot 0 is reserved for "$null", so a reference with index 0 means no object and real objects
  // start at 1.
  EXPECT_EQ(objects.at(0), PlistValue("$null"));
  // References are indexes into $objects. The path followed here is $top, then root, then the
  // object's own entry, then through its $class to the entry that describes the class.
  const auto rootUid = archive->find("$top")->find("root")->uidValue();
  ASSERT_TRUE(rootUid);
  const PlistValue& obj = objects.at(rootUid->value);
  const PlistValue& cls = objects.at(obj.find("$class")->uidValue()->value);
  EXPECT_EQ(cls, PlistValue(PlistValue::Dictionary{
                     {"$classname", "TestSpecialSig"},
                     {"$classes", PlistValue::Array{"TestSpecialSig", "TestSig", "NSObject"}},
                 }));
  const auto nameUid = obj.find("sigName")->uidValue();
  ASSERT_TRUE(nameUid);
  EXPECT_EQ(objects.at(nameUid->value), PlistValue("A2"));
  // Equal indexes, not just equal text: name and extra are both "A2", and the table holds that
  // string once.
  EXPECT_EQ(obj.find("extra")->uidValue(), nameUid);
  const auto sigUid = obj.find("sig")->uidValue();  // bytes sit in the table as plain data
  ASSERT_TRUE(sigUid);
  EXPECT_EQ(objects.at(sigUid->value), PlistValue(Data{}));
  EXPECT_EQ(*obj.find("dwAppid"), PlistValue(0));  // plain numbers sit in the object itself
  EXPECT_EQ(*obj.find("valid"), PlistValue(false));
  EXPECT_NE(obj.find("$$dollar"), nullptr);  // our "$" keys do not clash with the format's
  EXPECT_EQ(obj.find("$dollar"), nullptr);
}

TEST(KeyedArchive, AllowListRefusesAClassNotOnIt) {
  auto owner = std::make_shared<Owner>();
  auto special = std::make_shared<SpecialSig>();
  special->name = "special";
  owner->main = special;
  auto bytes = KeyedArchiver::archivedDataWithRootObject(owner);
  ASSERT_TRUE(bytes);

  // A class off the list fails the whole decode, even though it sits one level down in main. This
  // is stricter than an object refusing itself in initWithCoder, which only leaves its reference
  // empty.
  auto refused = KeyedUnarchiver::unarchivedObject(*bytes, ownersAndSigs());
  EXPECT_FALSE(refused);
  EXPECT_NE(refused.error.find("TestSpecialSig"), std::string::npos) << refused.error;

  // Not even the root's own class may be made unless it is listed.
  EXPECT_FALSE(KeyedUnarchiver::unarchivedObject(*bytes, ArchiveClassList().add<Sig>("TestSig")));

  // The same bytes decode once the class is listed, so the list alone decided the refusal above.
  auto allowed = KeyedUnarchiver::unarchivedObject(*bytes, ownersAndSigs().add<SpecialSig>("TestSpecialSig"));
  ASSERT_TRUE(allowed) << allowed.error;
  auto main = std::dynamic_pointer_cast<SpecialSig>(allowed->objectAs<Owner>()->main);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->name, "special");
}

TEST(KeyedArchive, AnArchivedClassWeLackIsMappedToOneWeHave) {
  auto special = std::make_shared<SpecialSig>();
  special->name = "newer kind";
  auto bytes = *KeyedArchiver::archivedDataWithRootObject(special).value;

  {
    KeyedUnarchiver u(bytes, ownersAndSigs());
    // The class to make comes first and the archived name second: entries marked TestSpecialSig
    // are built as TestSig.
    u.setClass("TestSig", "TestSpecialSig");
    auto o = u.decodeTopLevelObject();
    ASSERT_TRUE(o) << o.error;
    auto sig = o->objectAs<Sig>();
    ASSERT_NE(sig, nullptr);
    // A SpecialSig is a Sig too, so the cast alone would accept one. typeid on a reference to a
    // polymorphic type gives the type of the actual object.
    const Sig& made = *sig;
    EXPECT_EQ(typeid(made), typeid(Sig));  // exactly the mapped class, not the archived one
    EXPECT_EQ(sig->name, "newer kind");
  }
  {
    // The delegate walks the recorded chain for the nearest class that exists here.
    auto delegate = std::make_shared<KeyedUnarchiverDelegate>();
    std::vector<std::string> seen;
    // Called for an archived class that is not on the list. chain is the recorded $classes,
    // nearest first, and the returned name is made in its place; nullopt means no substitute. Here
    // the first entry, TestSpecialSig, is passed over and TestSig is returned.
    delegate->cannotDecodeObjectOfClassName = [&](KeyedUnarchiver&, const std::string& name,
                                                  const std::vector<std::string>& chain) -> std::optional<std::string> {
      seen = chain;
      EXPECT_EQ(name, "TestSpecialSig");
      for (const auto& c : chain) {
        if (c == "TestSig") return c;
      }
      return std::nullopt;
    };
    KeyedUnarchiver u(bytes, ownersAndSigs());
    u.setDelegate(delegate);
    auto o = u.decodeTopLevelObject();
    ASSERT_TRUE(o) << o.error;
    EXPECT_EQ(o->objectAs<Sig>()->name, "newer kind");
    EXPECT_EQ(seen, (std::vector<std::string>{"TestSpecialSig", "TestSig", "NSObject"}));

    // An answer naming a class not on the list, or a delegate that is gone, refuses.
    delegate->cannotDecodeObjectOfClassName = [](auto&, auto&, auto&) { return std::optional<std::string>("Other"); };
    KeyedUnarchiver u2(bytes, ownersAndSigs());
    u2.setDelegate(delegate);
    EXPECT_FALSE(u2.decodeTopLevelObject());
    KeyedUnarchiver u3(bytes, ownersAndSigs());
    u3.setDelegate(delegate);
    delegate.reset();
    EXPECT_FALSE(u3.decodeTopLevelObject());
  }
}

// Written by hand from the published layout (XML form, the way the platform's tools print it).
constexpr const char* kHandBuilt = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>$archiver</key><string>NSKeyedArchiver</string>
  <key>$objects</key>
  <array>
    <string>$null</string>
    <dict>
      <key>$class</key><dict><key>CF$UID</key><integer>6</integer></dict>
      <key>sigName</key><dict><key>CF$UID</key><integer>2</integer></dict>
      <key>sig</key><dict><key>CF$UID</key><integer>3</integer></dict>
      <key>dwAppid</key><integer>16</integer>
      <key>valid</key><true/>
      <key>sigDesc</key><dict><key>CF$UID</key><integer>4</integer></dict>
    </dict>
    <string>A2</string>
    <data>AQID</data>
    <dict>
      <key>$class</key><dict><key>CF$UID</key><integer>5</integer></dict>
      <key>NS.string</key><string>mutable text</string>
    </dict>
    <dict>
      <key>$classname</key><string>NSMutableString</string>
      <key>$classes</key><array><string>NSMutableString</string><string>NSString</string><string>NSObject</string></array>
    </dict>
    <dict>
      <key>$classname</key><string>TestSig</string>
      <key>$classes</key><array><string>TestSig</string><string>NSObject</string></array>
    </dict>
    <dict>
      <key>$class</key><dict><key>CF$UID</key><integer>8</integer></dict>
      <key>NS.keys</key><array><dict><key>CF$UID</key><integer>2</integer></dict></array>
      <key>NS.objects</key><array><dict><key>CF$UID</key><integer>1</integer></dict></array>
    </dict>
    <dict>
      <key>$classname</key><string>NSMutableDictionary</string>
      <key>$classes</key><array><string>NSMutableDictionary</string><string>NSDictionary</string><string>NSObject</string></array>
    </dict>
  </array>
  <key>$top</key>
  <dict>
    <key>root</key><dict><key>CF$UID</key><integer>7</integer></dict>
    <key>sig</key><dict><key>CF$UID</key><integer>1</integer></dict>
  </dict>
  <key>$version</key><integer>100000</integer>
</dict>
</plist>)";

TEST(KeyedArchive, ReadsAnArchiveBuiltByHandInThePublishedLayout) {
  const std::string text = kHandBuilt;
  const std::span bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // Only TestSig is listed. The NSMutableDictionary and NSMutableString in the archive decode all
  // the same, into the built-in dictionary and text values, so standard containers need no entry.
  KeyedUnarchiver u(bytes, ArchiveClassList().add<Sig>("TestSig"));
  ASSERT_EQ(u.error(), std::nullopt);
  auto root = u.decodeTopLevelObject();
  ASSERT_TRUE(root) << root.error;
  // Counting slots from 0, the root is slot 7, a dictionary whose single key is slot 2, the text
  // "A2", and whose value is slot 1, the TestSig. Its sig is slot 3, where the base64 text AQID
  // stands for the bytes 1, 2, 3.
  auto sig = root->dictionary()->at("A2").objectAs<Sig>();
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(sig->name, "A2");
  EXPECT_EQ(sig->sig, (Data{1, 2, 3}));
  EXPECT_EQ(sig->appid, 16);
  // The archive has no score and no entry for "$dollar" either; the decode succeeding shows that a
  // missing number is not an error.
  EXPECT_TRUE(sig->valid);
  EXPECT_EQ(sig->desc, "mutable text");
  // A second top key reaches the same object.
  auto again = u.decodeTopLevelObject("sig");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->object(), sig);
  EXPECT_FALSE(u.decodeTopLevelObject("missing"));
}

PlistValue uid(uint64_t v) { return PlistUid{v}; }
// Puts "$null" in front, so the first element passed in gets index 1, the second index 2 and so
// on. The default root therefore points at the first element.
PlistValue archiveOf(PlistValue::Array objects, PlistValue root = PlistUid{1}) {
  objects.insert(objects.begin(), "$null");
  return PlistValue::Dictionary{{"$archiver", "NSKeyedArchiver"},
                                {"$version", 100000},
                                {"$objects", std::move(objects)},
                                {"$top", PlistValue::Dictionary{{"root", std::move(root)}}}};
}
PlistValue classDict(const char* name) {
  return PlistValue::Dictionary{{"$classname", name}, {"$classes", PlistValue::Array{name, "NSObject"}}};
}
// An Owner entry with nothing but its class and next. The other keys are absent, which
// initWithCoder accepts, so a case built from it can fail only through the references it names.
PlistValue ownerAt(uint64_t classUid, PlistValue next) {
  return PlistValue::Dictionary{{"$class", uid(classUid)}, {"next", std::move(next)}};
}

TEST(KeyedArchive, DamagedArchivesFailWithAnError) {
  // Each list holds the next one twice: expanded it would be 2^40 elements.
  PlistValue::Array doubling;
  // The list numbered i sits at position i - 1, because archiveOf shifts everything by one. Both
  // of its elements point at list i + 1, and 41 is the class entry shared by all the lists.
  for (uint64_t i = 1; i <= 40; ++i) {
    doubling.push_back(
        PlistValue::Dictionary{{"$class", uid(41)}, {"NS.objects", PlistValue::Array{uid(i + 1), uid(i + 1)}}});
  }
  doubling.push_back(PlistValue(5));
  // Position 40 becomes index 41, the class entry the lists refer to.
  doubling.back() = classDict("NSArray");
  // Position 39 is list 40, which would otherwise point at the class entry. Made empty, it ends
  // the chain cleanly, so nothing but the size of the expansion is left to object to.
  doubling[39] = PlistValue::Dictionary{{"$class", uid(41)}, {"NS.objects", PlistValue::Array{}}};

  PlistValue::Array deep;
  // A straight chain of 1000 owners with their class at index 1001. It holds no loop and no
  // sharing, so the depth is the only reason to refuse it.
  for (uint64_t i = 1; i <= 1000; ++i) deep.push_back(ownerAt(1001, uid(i + 1)));
  deep.push_back(classDict("TestOwner"));
  // The last owner, index 1000, points at slot 0 and so has no next.
  deep[999] = ownerAt(1001, uid(0));

  PlistValue wrongArchiver = archiveOf({});
  wrongArchiver.dictionary()->insert_or_assign("$archiver", "SomethingElse");
  PlistValue wrongVersion = archiveOf({});
  wrongVersion.dictionary()->insert_or_assign("$version", 99);
  PlistValue noTop = archiveOf({});
  noTop.dictionary()->erase("$top");

  // References in the cases count from 1 in the order listed. In the first one the owner is index
  // 1 and its class index 2, so a next of 1 leads back to the owner. In the case of the key that
  // is not text, index 3 is the number 5.
  struct Case {
    const char* name;
    PlistValue archive;
  } cases[] = {
      {"object holds itself", archiveOf({ownerAt(2, uid(1)), classDict("TestOwner")})},
      {"two objects hold each other", archiveOf({ownerAt(3, uid(2)), ownerAt(3, uid(1)), classDict("TestOwner")})},
      {"list holds itself",
       archiveOf({PlistValue::Dictionary{{"$class", uid(2)}, {"NS.objects", PlistValue::Array{uid(1)}}},
                  classDict("NSArray")})},
      {"reference out of range", archiveOf({ownerAt(2, uid(77)), classDict("TestOwner")})},
      {"class reference out of range", archiveOf({ownerAt(9, uid(0))})},
      {"class is not a class", archiveOf({ownerAt(2, uid(0)), "text"})},
      {"object without class", archiveOf({PlistValue::Dictionary{{"next", uid(0)}}})},
      {"root is absent", archiveOf({}, uid(0))},
      {"root out of range", archiveOf({}, uid(5))},
      {"dictionary key is not text", archiveOf({PlistValue::Dictionary{{"$class", uid(2)},
                                                                       {"NS.keys", PlistValue::Array{uid(3)}},
                                                                       {"NS.objects", PlistValue::Array{uid(3)}}},
                                                classDict("NSDictionary"), 5})},
      {"keys and values differ in number",
       archiveOf({PlistValue::Dictionary{
                      {"$class", uid(2)}, {"NS.keys", PlistValue::Array{}}, {"NS.objects", PlistValue::Array{uid(3)}}},
                  classDict("NSDictionary"), 5})},
      {"shared lists expanding without bound", archiveOf(doubling)},
      {"nested too deeply", archiveOf(deep)},
      {"not a keyed archive", wrongArchiver},
      {"unknown version", wrongVersion},
      {"no top", noTop},
      {"not a dictionary", PlistValue::Array{}},
  };
  for (const auto& c : cases) {
    // A new unarchiver for each case, so an error from one cannot carry over into the next.
    // Problems with the header and problems in the objects are both expected to show at
    // decodeTopLevelObject.
    KeyedUnarchiver u(c.archive, ownersAndSigs());
    auto o = u.decodeTopLevelObject();
    EXPECT_FALSE(o) << c.name;
    // The reason must be filled in as well, since it is all a caller gets to tell one kind of
    // damage from another.
    EXPECT_NE(o.error, "") << c.name;
  }
}

TEST(KeyedArchive, NumbersThatDoNotFitFailTheDecode) {
  auto s = std::make_shared<Sig>();
  KeyedArchiver a;
  a.encodeObject(s, "root");
  auto archive = *a.archive().value;
  // Replace the archived 32-bit app id with one too wide for it.
  auto& objects = *archive.dictionary()->at("$objects").array();
  // Slot 1 is the Sig, the first object after "$null". 2^40 is a valid integer in the archive but
  // too wide for int32_t.
  objects.at(1).dictionary()->insert_or_assign("dwAppid", int64_t{1} << 40);
  KeyedUnarchiver u(archive, ownersAndSigs());
  // decodeInt32 returns a plain number and initWithCoder still returns true, so the misfit has to
  // be remembered by the unarchiver and reported here, together with the key.
  auto o = u.decodeTopLevelObject();
  EXPECT_FALSE(o);
  EXPECT_NE(o.error.find("dwAppid"), std::string::npos) << o.error;
}

TEST(KeyedArchive, EveryTruncationAndByteFlipOfARealArchiveIsSafe) {
  auto owner = std::make_shared<Owner>();
  owner->main = makeSig("A2");
  owner->list = {owner->main, "x"};
  auto bytes = *KeyedArchiver::archivedDataWithRootObject(owner).value;
  // Results are dropped on purpose, here and in the flips below. A changed byte can still leave a
  // readable archive, for instance another letter in a string, so the test only asks that the
  // decoder returns from every input.
  for (size_t n = 0; n < bytes.size(); ++n) {
    (void)KeyedUnarchiver::unarchivedObject(std::span(bytes.data(), n), ownersAndSigs());
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Flips the lowest bit, the highest bit and then all eight. The copy is taken anew each time,
    // so exactly one byte differs from the real archive.
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      auto bad = bytes;
      bad[i] ^= flip;
      (void)KeyedUnarchiver::unarchivedObject(bad, ownersAndSigs());
    }
  }
}

TEST(KeyedArchive, ObjectsThatRefuseOrFailAreHandled) {
  auto owner = std::make_shared<Owner>();
  // The refusing Sig is written like any other object; the refusal happens only when it is read
  // back.
  owner->main = makeSig("refuse me");
  auto bytes = *KeyedArchiver::archivedDataWithRootObject(owner).value;
  // A refusing initWithCoder leaves that reference absent; the rest decodes.
  auto o = KeyedUnarchiver::unarchivedObject(bytes, ownersAndSigs());
  ASSERT_TRUE(o) << o.error;
  EXPECT_EQ(o->objectAs<Owner>()->main, nullptr);
  // A refused root is an error.
  EXPECT_FALSE(KeyedUnarchiver::unarchivedObject(*KeyedArchiver::archivedDataWithRootObject(owner->main).value,
                                                 ownersAndSigs()));
}

TEST(KeyedArchive, EncodingACycleIsRefused) {
  // a leads to b and b back to a. Following next would not end, so the archiver has to notice that
  // it is still inside a when it meets it again.
  auto a = std::make_shared<Owner>();
  auto b = std::make_shared<Owner>();
  a->next = b;
  b->next = a;
  auto out = KeyedArchiver::archivedDataWithRootObject(a);
  EXPECT_FALSE(out);
  EXPECT_NE(out.error.find("cycle"), std::string::npos);
  b->next.reset();  // break the cycle so the test does not leak
  // The same object archives once the loop is open, so the cycle was the only thing refused.
  // Sharing an object remains allowed, as the round trip test shows.
  EXPECT_TRUE(KeyedArchiver::archivedDataWithRootObject(a));
}

}  // namespace
