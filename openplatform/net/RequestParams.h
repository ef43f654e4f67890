#pragma once
// The parameter dictionary of an open-platform request: keys in the order they were first set
// (which is the order they go on the wire), values that are texts, bytes, pictures or any other
// object. Only texts, bytes and pictures are ever sent; other objects ride along (the caller's
// "userData") and are skipped by the encoders.

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/image/Image.h"

namespace openplatform {

using Bytes = std::vector<uint8_t>;

class ParamValue {
 public:
  ParamValue(std::string text) : v_(std::move(text)) {}
  ParamValue(const char* text) : v_(std::string(text)) {}
  ParamValue(std::string_view text) : v_(std::string(text)) {}
  ParamValue(Bytes data) : v_(std::move(data)) {}
  ParamValue(platform::Image picture) : v_(std::move(picture)) {}
  // Any other object (never sent).
  static ParamValue object(std::any value) {
    ParamValue p{std::string()};
    p.v_ = std::move(value);
    return p;
  }

  const std::string* text() const { return std::get_if<std::string>(&v_); }
  const Bytes* data() const { return std::get_if<Bytes>(&v_); }
  const platform::Image* picture() const { return std::get_if<platform::Image>(&v_); }
  const std::any* other() const { return std::get_if<std::any>(&v_); }
  // Bytes or a picture: what makes a POST multipart and what a GET query leaves out.
  bool isBinary() const { return data() || picture(); }
  // The value as the caller's "userData" object: texts, bytes and pictures are wrapped as such.
  std::any toAny() const;

 private:
  std::variant<std::string, Bytes, platform::Image, std::any> v_;
};

class Params {
 public:
  using Entry = std::pair<std::string, ParamValue>;

  Params() = default;
  Params(std::initializer_list<std::pair<std::string, std::string>> texts) {
    for (const auto& [k, v] : texts) set(k, v);
  }

  // A new key goes last; an existing key keeps its place and takes the new value.
  void set(std::string_view key, ParamValue value);
  bool remove(std::string_view key);
  const ParamValue* find(std::string_view key) const;
  const std::string* text(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Lays `other` over this one, key by key.
  void merge(const Params& other);

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace openplatform
