/*
 * Checks how AppCommunicate leaves a record for an app ID on a pasteboard and takes it back. Below
 * 7.0 the records of several apps share "lumo_data", keyed by app ID, and file bytes go to
 * "lumo_file"; from 7.0 the general pasteboard holds a single record with its bytes inside. A
 * successful read also removes the record. Many tests place another app's record first, to show
 * what a read or write for ours may touch.
 */
#include "bridges/chat/AppCommunicate.h"

#include "tests/bridges/chat/ChatFixture.h"

using namespace lumo;
using namespace chat_test;
using platform::Pasteboard;
using platform::PlistValue;

namespace {

// Another app's record, as the chat app (or a third app) left it.
const Dictionary kOther{{"command", PlistValue("2020")}, {"result", PlistValue("0")}};

// The file bytes are set by hand after encoding, since a text share has none of its own. Without a
// value the record carries no bytes.
AppCommunicateData shareRecord(std::optional<std::vector<uint8_t>> file) {
  AppCommunicateData d;
  auto r = std::make_shared<SendMessageToLmoReq>();
  r->bText = true;
  r->text = "hi";
  EXPECT_TRUE(d.ReqToData(*r));
  d.fileData = std::move(file);
  return d;
}

// Looks without creating the pasteboard. No value means no pasteboard or no content, which differs
// from the empty bytes left behind by a read.
std::optional<std::vector<uint8_t>> fileBoard() {
  auto pb = Pasteboard::pasteboardWithName("lumo_file", false);
  return pb ? pb->dataForPasteboardType("content") : std::nullopt;
}

class TransportTest : public ChatTest {};

TEST_F(TransportTest, BelowSevenRecordsOfTwoAppsStandSideBySideAndEachTakesOnlyItsOwn) {
  useSystem("6.1.3");
  putRoot("lumo_data", {{"appB", PlistValue(kOther)}});
  auto mine = shareRecord(std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(AppCommunicate::setAppCommunicateData(&mine, "appA"));
  auto root = rootOf("lumo_data");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->contains("appA"));
  EXPECT_TRUE(root->contains("appB"));
  // The pasteboard holds the bare bytes; nothing in them says which app they are for.
  EXPECT_EQ(fileBoard(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(Pasteboard::pasteboardWithName("lumo_data", false)->isPersistent());

  auto got = AppCommunicate::appCommunicateDataForAppID("appA");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->command(), 1020u);
  EXPECT_EQ(got->textMessage(), "hi");
  EXPECT_EQ(got->fileData, (std::vector<uint8_t>{1, 2, 3}));
  // The content is replaced by empty bytes, not removed.
  EXPECT_EQ(fileBoard(), std::vector<uint8_t>{});
  // B's record survives our read; a second read of ours finds nothing.
  EXPECT_EQ(rootOf("lumo_data"), (Dictionary{{"appB", PlistValue(kOther)}}));
  EXPECT_FALSE(AppCommunicate::appCommunicateDataForAppID("appA"));
  // This takes the last record, after which the content is empty bytes rather than an empty
  // dictionary.
  EXPECT_EQ(AppCommunicate::propertyListForAppID("appB"), kOther);
  EXPECT_EQ(Pasteboard::pasteboardWithName("lumo_data", false)->dataForPasteboardType("content"),
            std::vector<uint8_t>{});
}

TEST_F(TransportTest, BelowSevenFileBytesAreTakenOnlyWithTheirRecord) {
  useSystem("6.0");
  // B's record with its file bytes in transit; we have nothing waiting.
  putRoot("lumo_data", {{"appB", PlistValue(kOther)}});
  ASSERT_TRUE(AppCommunicate::setFileData(std::vector<uint8_t>{9}, "appB"));
  EXPECT_FALSE(AppCommunicate::appCommunicateDataForAppID("appA"));
  // The bytes carry no app ID, so a read has to find its own record before it touches them.
  // Otherwise B would later get its record without its file.
  EXPECT_EQ(fileBoard(), std::vector<uint8_t>{9});
  EXPECT_TRUE(rootOf("lumo_data")->contains("appB"));

  // A record without file bytes leaves "lumo_file" empty, and reads back with empty bytes.
  auto mine = shareRecord(std::nullopt);
  ASSERT_TRUE(AppCommunicate::setAppCommunicateData(&mine, "appA"));
  EXPECT_EQ(fileBoard(), std::vector<uint8_t>{});
  auto got = AppCommunicate::appCommunicateDataForAppID("appA");
  ASSERT_TRUE(got);
  // The fallback {7} makes a missing value fail the check, so only bytes that are present and
  // empty pass.
  EXPECT_EQ(got->fileData.value_or(std::vector<uint8_t>{7}), std::vector<uint8_t>{});
}

TEST_F(TransportTest, ReadTableOfDamagedAndForeignContent) {
  struct Case {
    const char* name;
    std::vector<uint8_t> content;
    // Content that cannot be parsed, or that holds only another app's record, is not ours to
    // remove. A root or an entry of the wrong type is cleared. In each row exactly one of the two
    // flags is set.
    bool keptAsItWas;     // the content is left alone
    bool clearedToEmpty;  // the content becomes empty bytes
  };
  const auto dict = [](Dictionary d) {
    return *platform::writePropertyList(PlistValue(std::move(d)), platform::PlistFormat::Binary);
  };
  const std::vector<Case> cases = {
      {"not a property list", {'j', 'u', 'n', 'k'}, true, false},
      {"root not a dictionary", *platform::writePropertyList(PlistValue("text"), platform::PlistFormat::Binary), false,
       true},
      {"only another app", dict({{"appB", PlistValue(kOther)}}), true, false},
      {"our entry not a dictionary", dict({{"appA", PlistValue("x")}}), false, true},
  };
  for (const char* version : {"6.1", "7.1"}) {
    useSystem(version);
    // "-" stands for the general pasteboard, used from 7.0.
    const std::string board = std::string(version) == "6.1" ? "lumo_data" : "-";
    for (const auto& c : cases) {
      auto pb = board == "-" ? Pasteboard::generalPasteboard() : Pasteboard::pasteboardWithName(board, true);
      ASSERT_TRUE(pb->setData(c.content, "content"));
      EXPECT_FALSE(AppCommunicate::appCommunicateDataForAppID("appA")) << version << " " << c.name;
      const auto after = pb->dataForPasteboardType("content");
      if (c.keptAsItWas) {
        EXPECT_EQ(after, c.content) << version << " " << c.name;
      }
      if (c.clearedToEmpty) {
        EXPECT_EQ(after, std::vector<uint8_t>{}) << version << " " << c.name;
      }
    }
  }
}

TEST_F(TransportTest, WriteTable) {
  auto record = shareRecord(std::nullopt);
  for (const char* version : {"6.1", "7.0"}) {
    useSystem(version);
    // Both places start out empty, so anything found after the refused writes must have come from
    // them.
    EXPECT_TRUE(Pasteboard::generalPasteboard()->clear());
    (void)Pasteboard::removePasteboardWithName("lumo_data");  // may not exist yet
    EXPECT_FALSE(AppCommunicate::setAppCommunicateData(&record, std::nullopt)) << version;
    EXPECT_FALSE(AppCommunicate::setAppCommunicateData(nullptr, "appA")) << version;
    AppCommunicateData empty;  // no dictionary yet
    // A record that was never encoded has no dictionary to write.
    EXPECT_FALSE(AppCommunicate::setAppCommunicateData(&empty, "appA")) << version;
    // A refused write leaves no trace: neither "lumo_data" nor content on the general pasteboard.
    EXPECT_FALSE(rootOf("lumo_data")) << version;
    EXPECT_FALSE(Pasteboard::generalPasteboard()->dataForPasteboardType("content")) << version;
  }
  EXPECT_FALSE(AppCommunicate::setFileData(std::vector<uint8_t>{1}, std::nullopt));
}

TEST_F(TransportTest, FromSevenTheGeneralPasteboardHoldsOneRecordWithItsFileBytes) {
  useSystem("7.0");
  putRoot("-", {{"appB", PlistValue(kOther)}});
  ASSERT_TRUE(Pasteboard::generalPasteboard()->setString("someone's text"));
  auto o = LmoFileObject::object();
  o->fileData = std::vector<uint8_t>{4, 5};
  auto m = LmoMediaMessage::message();
  m->mediaObject = o;
  SendMessageToLmoReq req;
  req.message = m;
  AppCommunicateData record;
  // Encoded after the version is set, so the file bytes are already inside the dictionary.
  ASSERT_TRUE(record.ReqToData(req));
  ASSERT_TRUE(AppCommunicate::setAppCommunicateData(&record, "appA"));
  auto root = rootOf("-");
  ASSERT_TRUE(root);
  // Writing replaces B's record here, whereas below 7.0 the two stand side by side.
  EXPECT_EQ(root->size(), 1u);
  EXPECT_TRUE(root->contains("appA"));
  EXPECT_EQ(Pasteboard::generalPasteboard()->string(), "someone's text");  // other types stay
  EXPECT_FALSE(Pasteboard::pasteboardWithName("lumo_data", false));

  auto got = AppCommunicate::appCommunicateDataForAppID("appA");
  ASSERT_TRUE(got);
  // Reading copies the bytes from the dictionary back to the record's field, where mediaMessage()
  // finds them for the file object.
  EXPECT_EQ(got->fileData, (std::vector<uint8_t>{4, 5}));
  auto message = got->mediaMessage();
  ASSERT_TRUE(message);
  EXPECT_EQ(std::dynamic_pointer_cast<LmoFileObject>(message->mediaObject)->fileData, (std::vector<uint8_t>{4, 5}));
  // The first read took the record, so a second one finds nothing, as below 7.0.
  EXPECT_FALSE(AppCommunicate::appCommunicateDataForAppID("appA"));
}

}  // namespace
