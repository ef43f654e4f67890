#pragma once
// The test side's reading of a login process report body: 00 01 | u16 length | zlib JSON, whose
// "lst" holds the login records.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/json/Json.h"

namespace kuile::test {

// None when the body is not such a report.
std::optional<platform::Json> readProcessReport(const std::vector<uint8_t>& body);
// The report's records ("lst"); none when it has none.
std::optional<platform::Json::Array> processReportRecords(const std::optional<platform::Json>& report);

}  // namespace kuile::test
