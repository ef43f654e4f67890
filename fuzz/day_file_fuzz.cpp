// Day files of the diagnostic log read back for upload: the file and the creation stamp beside
// it sit in the home's caches folder. Input: the stamp's text on the first line, then the day
// file. The stamp reads as a time or is ignored; the file goes into a log package whose two
// layers decipher back to the head and the file as read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "login/core/ErrorLogReport.h"
#include "login/core/SorvCrypt.h"
#include "login/transport/SorvTransportSettings.h"
#include "login/transport/UploadLogFile.h"

namespace {

struct Paths {
  std::string day, stamp;
};

// The library makes the stamp's folder and names its file; the harness only rewrites both.
const Paths& paths() {
  static const Paths p = [] {
    namespace fs = std::filesystem;
    Paths p;
    const fs::path dir = fuzz::useTempHome() / "day-files";
    fs::create_directories(dir);
    p.day = (dir / "MjAxNDAxMDU=").string();
    fuzz::putFile(p.day, {});
    if (!sorvel::ErrorLogReport::setCreationTime(p.day, platform::Clock::WallTime(std::chrono::seconds(1))))
      std::abort();
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file() && e.path() != p.day) p.stamp = e.path().string();
    }
    if (p.stamp.empty()) std::abort();
    return p;
  }();
  return p;
}

uint32_t u32At(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLoginLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Paths& p = paths();
  auto [stamp, day] = fuzz::splitLine(fuzz::textOf(data, size));
  fuzz::putFile(p.stamp, fuzz::bytesOf(stamp));
  fuzz::putFile(p.day, fuzz::bytesOf(day));

  uint32_t created = 0;
  if (auto when = sorvel::ErrorLogReport::creationTime(p.day)) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count();
    if (s > 0 && s <= 0xFFFFFFFFll) created = static_cast<uint32_t>(s);
  } else {
    std::abort();  // the file exists: at worst its change time stands in
  }
  (void)sorvel::ErrorLogReport::getFileSize(p.day);
  auto bytes = platform::readFile(p.day, 16u * 1024 * 1024);
  if (!bytes || bytes->size() != day.size()) std::abort();

  static const auto tool = sorvel::UploadLogFile::init();
  auto pkg = tool->makeLogPkg(sorvel::UploadLogFile::kTypeDayFile, *bytes, 10001, 16, nullptr, created);
  if (!pkg || pkg->size() < 16) std::abort();
  const auto outer =
      sorvel::SorvelRuvoDecrypt(std::span<const uint8_t>(*pkg).subspan(16), sorvel::SorvKey(pkg->data(), 16));
  if (!outer || outer->size() < 10 || u32At(*outer, 0) != 10001 || u32At(*outer, 4) != 16 || (*outer)[8] ||
      (*outer)[9]) {
    std::abort();
  }
  const auto innerKey = sorvel::SorvTransportSettings::current().logInnerKey;
  const auto inner = sorvel::SorvelRuvoDecrypt(std::span<const uint8_t>(*outer).subspan(10), sorvel::SorvKey(innerKey));
  const size_t head = sorvel::UploadLogFile::kInnerHeadLength;
  if (!inner || inner->size() != head + bytes->size() || u32At(*inner, 8) != inner->size() ||
      u32At(*inner, 20) != created || !std::equal(bytes->begin(), bytes->end(), inner->begin() + head)) {
    std::abort();
  }
  return 0;
}
