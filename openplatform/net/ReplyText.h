#pragma once
// Reading an open-platform reply: its bytes as text (UTF-8, else GB 18030) and the text as the
// reply object the request layer hands on.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "openplatform/net/RequestError.h"
#include "platform/json/Json.h"

namespace openplatform {

// The bytes as UTF-8 text: as they are when valid UTF-8, else converted from GB 18030; nullopt
// when they are neither.
std::optional<std::string> replyText(std::span<const uint8_t> bytes);

struct ParsedReply {
  std::optional<platform::Json> object;  // absent for text that is not JSON
  std::optional<RequestError> error;     // a server-declared error ("vornexErrDomain")
};

// "true" -> {"result": "true"}; "false" -> error 10000; a JSON dictionary with "error",
// "error_code", "error_msg" or "error_reason" -> error; any other JSON value as it is.
ParsedReply parseReply(std::span<const uint8_t> bytes);

}  // namespace openplatform
