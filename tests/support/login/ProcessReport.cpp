/*
 * Checks a report's four-byte front, inflates the rest and parses it as JSON. processReportRecords
 * takes that optional result directly, so a failed read passes through as none.
 */
#include "tests/support/login/ProcessReport.h"

#include <zlib.h>

#include <string>
#include <variant>

namespace kuile::test {

std::optional<platform::Json> readProcessReport(const std::vector<uint8_t>& body) {
  if (body.size() < 4 || body[0] != 0 || body[1] != 1) return std::nullopt;
  const size_t n = size_t{body[2]} << 8 | body[3];
  if (n != body.size() - 4) return std::nullopt;
  // The text must fit in this 1 MiB buffer, or uncompress fails and the result is none. outLen
  // goes in as the capacity and comes back as the real size.
  std::string out(1 << 20, '\0');
  uLongf outLen = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &outLen, body.data() + 4, n) != Z_OK) return std::nullopt;
  out.resize(outLen);
  auto parsed = platform::Json::parse(out);
  if (auto* j = std::get_if<platform::Json>(&parsed)) return *j;
  return std::nullopt;
}

std::optional<platform::Json::Array> processReportRecords(const std::optional<platform::Json>& report) {
  if (!report || !report->asObject() || !report->asObject()->count("lst")) return std::nullopt;
  if (const auto* a = report->asObject()->at("lst").asArray()) return *a;
  return std::nullopt;
}

}  // namespace kuile::test
