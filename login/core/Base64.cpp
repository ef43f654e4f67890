#include "login/core/Base64.h"

#include "platform/text/Utf8.h"

namespace sorvel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digitOf(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::vector<uint8_t> encode(std::span<const uint8_t> data, size_t wrapWidth) {
  const size_t width = wrapWidth / 4 * 4;
  const bool wrap = width >= 4;
  std::vector<uint8_t> out;
  out.reserve((data.size() + 2) / 3 * 4 + (wrap ? (data.size() / 3 * 4 / width + 1) * 2 : 0));
  auto put = [&](uint32_t v) { out.push_back(static_cast<uint8_t>(kAlphabet[v & 63])); };
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    put(v >> 18);
    put(v >> 12);
    put(v >> 6);
    put(v);
    // Counting the breaks already written keeps every line exactly `width` characters long.
    if (wrap && (out.size() + 2) % (width + 2) == 0) {
      out.push_back('\r');
      out.push_back('\n');
    }
  }
  if (i < data.size()) {
    const bool two = i + 1 < data.size();
    const uint32_t v = uint32_t{data[i]} << 16 | (two ? uint32_t{data[i + 1]} << 8 : 0);
    put(v >> 18);
    put(v >> 12);
    if (two) {
      put(v >> 6);
    } else {
      out.push_back('=');
    }
    out.push_back('=');
  }
  return out;
}


std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::vector<uint8_t>> Base64::dataWithBase64EncodedString(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t group = 0;
  size_t digits = 0;
  for (unsigned char c : text) {
    const int d = digitOf(c);
    if (d < 0) continue;
    group = group << 6 | static_cast<uint32_t>(d);
    if (++digits == 4) {
      out.push_back(static_cast<uint8_t>(group >> 16));
      out.push_back(static_cast<uint8_t>(group >> 8));
      out.push_back(static_cast<uint8_t>(group));
      group = 0;
      digits = 0;
    }
  }
  // A lone last digit carries less than a byte and is dropped.
  if (digits == 2) {
    out.push_back(static_cast<uint8_t>(group >> 4));
  } else if (digits == 3) {
    out.push_back(static_cast<uint8_t>(group >> 10));
    out.push_back(static_cast<uint8_t>(group >> 2));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> Base64::base64EncodedDataWithWrapWidth(std::span<const uint8_t> data,
                                                                           size_t wrapWidth) {
  auto out = encode(data, wrapWidth);
  if (out.size() < 4) return std::nullopt;
  return out;
}

std::optional<std::string> Base64::base64EncodedDataToString(std::span<const uint8_t> data) {
  auto out = base64EncodedDataWithWrapWidth(data, 0);
  if (!out) return std::nullopt;
  return std::string(out->begin(), out->end());
}

std::optional<std::string> Base64::base64EncodedStringWithWrapWidth(std::string_view text,
                                                                    size_t wrapWidth) {
  auto out = base64EncodedDataWithWrapWidth(bytesOf(text), wrapWidth);
  if (!out) return std::nullopt;
  return std::string(out->begin(), out->end());
}

std::optional<std::string> Base64::base64EncodedString(std::string_view text) {
  return base64EncodedStringWithWrapWidth(text, 0);
}

std::optional<std::string> Base64::stringWithBase64EncodedString(std::string_view base64) {
  auto data = dataWithBase64EncodedString(base64);
  if (!data) return std::nullopt;
  std::string text(data->begin(), data->end());
  if (!platform::isValidUtf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> Base64::base64DecodedString(std::string_view base64) {
  return stringWithBase64EncodedString(base64);
}

std::optional<std::vector<uint8_t>> Base64::base64DecodedData(std::string_view base64) {
  return dataWithBase64EncodedString(base64);
}

}  // namespace sorvel
