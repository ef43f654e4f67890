// The crash reporter's decoder: the pending report is a file left by an earlier run, cut short or
// damaged by the crash itself. Whatever decodes renders to text that names its signal and frames.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/crash/CrashReporter.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Fixed figures: the host's are not what is under test.
  platform::CrashReporter::setHostFiguresForTesting([] { return 100.5; }, [] { return int64_t{7}; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  std::string error;
  auto report = platform::CrashReporter::decode(bytes, &error);
  if (!report) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (report->frames.size() > 256 || report->freeMemeory != "100.5" || report->freeSpace != "7") std::abort();
  const std::string text = report->text();
  if (text.find("Stack:") == std::string::npos) std::abort();
  return 0;
}
