#pragma once
// One JSON object written straight to text: members are rendered as they are put and written out
// in key order (the byte order of the keys, the order the platform's writer gives an object), so
// an event's text comes out without a value tree per event. A later member of the same key
// replaces the earlier one, as an assignment into an object would.
//
// The keys are the code's own: every key an object of this client is written with is listed once,
// in byte order, in kKwdJsonKeys. A key is its place in that list (found at compile time, so a key
// missing from the list does not build), which puts each member in its slot as it comes: writing
// out is one pass over the slots in use, with no sorting and no allocation but the result's.
//
// A member is rendered whole as it is put (`,"key":value`), so members put one after another in
// key order lie end to end and are written out with one copy: put the members of an object that
// is copied into many (`members`) in key order.

#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/Json.h"

inline constexpr std::array<std::string_view, 57> kKwdJsonKeys = {
    "a",  "acc", "ar",   "av",   "cav", "cfg", "ch",  "cn",  "cui", "du", "e",  "ea", "ei",  "er", "errkv",
    "et", "ev",  "fram", "from", "gid", "idx", "ifa", "ifv", "jb",  "jy", "kv", "ky", "lev", "lg", "mc",
    "md", "mf",  "mid",  "na",   "op",  "os",  "ov",  "pcn", "pi",  "pl", "rc", "rf", "rp",  "rq", "rt",
    "si", "sp",  "sr",   "sv",   "t",   "tm",  "ts",  "tz",  "ui",  "ut", "wf", "wod"};

// A member's key: its place in kKwdJsonKeys, found at compile time from a string literal.
struct KwdJsonKey {
  consteval KwdJsonKey(const char* key) : index(find(key)) {}
  uint8_t index;

 private:
  static consteval uint8_t find(std::string_view key) {
    for (size_t i = 0; i < kKwdJsonKeys.size(); ++i) {
      if (kKwdJsonKeys[i] == key) return static_cast<uint8_t>(i);
    }
    throw "a JSON key that kKwdJsonKeys does not list";  // stops the build
  }
};

class KwdJsonObjectWriter {
 public:
  KwdJsonObjectWriter() = default;
  KwdJsonObjectWriter(const KwdJsonObjectWriter&) = delete;
  KwdJsonObjectWriter& operator=(const KwdJsonObjectWriter&) = delete;

  void text(KwdJsonKey key, std::string_view value);
  void text(KwdJsonKey key, const std::string& value) { text(key, std::string_view(value)); }
  void text(KwdJsonKey key, const char* value) { text(key, std::string_view(value)); }
  void text(KwdJsonKey key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
  }
  template <std::integral T>
  void number(KwdJsonKey key, T value) {
    if constexpr (std::is_signed_v<T>) {
      signedNumber(key, static_cast<int64_t>(value));
    } else {
      unsignedNumber(key, static_cast<uint64_t>(value));
    }
  }
  // Any value, written as the platform's writer writes it.
  void value(KwdJsonKey key, const platform::Json& value);
  void value(KwdJsonKey key, const platform::Json::Array& array);
  void value(KwdJsonKey key, const platform::Json::Object& object);
  void object(KwdJsonKey key, const KwdJsonObjectWriter& inner);
  // Every member of `other`, as if put here one by one in key order.
  void members(const KwdJsonObjectWriter& other);
  // No member any more.
  void clear() {
    used_ = {};
    bytes_ = 0;
    values_.clear();
  }

  void appendTo(std::string& out) const;
  std::string str() const;

  // The rendered values; small objects stay in the writer itself.
  class Buffer {
   public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    void append(const char* bytes, size_t n) {
      if (n > capacity_ - size_) grow(n);
      std::memcpy(data_ + size_, bytes, n);
      size_ += n;
    }
    void append(std::string_view text) {
      if (!text.empty()) append(text.data(), text.size());
    }
    // Room for `n` more bytes at the end, to be written by the caller.
    char* extend(size_t n) {
      if (n > capacity_ - size_) grow(n);
      size_ += n;
      return data_ + size_ - n;
    }
    void push(char c) {
      if (size_ == capacity_) grow(1);
      data_[size_++] = c;
    }
    // Gives back the last `n` bytes of an extend that wrote fewer.
    void trim(size_t n) { size_ -= n; }
    const char* data() const { return data_; }
    size_t size() const { return size_; }
    void clear() { size_ = 0; }

   private:
    void grow(size_t more);
    char inline_[512];
    std::unique_ptr<char[]> heap_;
    char* data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = sizeof inline_;
  };

 private:
  struct Span {
    uint32_t begin;
    uint32_t end;
  };
  void signedNumber(KwdJsonKey key, int64_t value);
  void unsignedNumber(KwdJsonKey key, uint64_t value);
  // A member's start, `,"key":`, made at compile time for every key (the code's own keys need no
  // escape) and copied whole, a fixed size, then cut to its length.
  struct KeyPrefix {
    char bytes[16];
    size_t size;
  };
  static constexpr std::array<KeyPrefix, kKwdJsonKeys.size()> kKeyPrefixes = [] {
    std::array<KeyPrefix, kKwdJsonKeys.size()> all{};
    for (size_t i = 0; i < all.size(); ++i) {
      const std::string_view name = kKwdJsonKeys[i];
      KeyPrefix& k = all[i];
      k.bytes[0] = ',';
      k.bytes[1] = '"';
      for (size_t c = 0; c < name.size(); ++c) k.bytes[2 + c] = name[c];
      k.bytes[2 + name.size()] = '"';
      k.bytes[3 + name.size()] = ':';
      k.size = name.size() + 4;
    }
    return all;
  }();
  // Starts a member: its comma and key; the value follows. Gives where it begins.
  size_t open(size_t key) {
    const size_t begin = values_.size();
    const KeyPrefix& prefix = kKeyPrefixes[key];
    std::memcpy(values_.extend(sizeof prefix.bytes), prefix.bytes, sizeof prefix.bytes);
    values_.trim(sizeof prefix.bytes - prefix.size);
    return begin;
  }
  // Closes the member that starts at `begin` and runs to the end of values_; it replaces an
  // earlier one of the same key.
  void put(size_t key, size_t begin) {
    place(key, {static_cast<uint32_t>(begin), static_cast<uint32_t>(values_.size())});
  }
  void place(size_t key, Span span) {
    const uint64_t bit = uint64_t{1} << (key % 64);
    if ((used_[key / 64] & bit) != 0) bytes_ -= spans_[key].end - spans_[key].begin;
    used_[key / 64] |= bit;
    spans_[key] = span;
    bytes_ += span.end - span.begin;
  }
  template <typename Each>
  void forEachMember(Each&& each) const;
  // The object's text: its length, and the text written at `p` (that many bytes).
  size_t textSize() const;
  void writeText(char* p) const;

  std::array<uint64_t, (kKwdJsonKeys.size() + 63) / 64> used_{};
  std::array<Span, kKwdJsonKeys.size()> spans_;  // read only where used_ has the key's bit
  size_t bytes_ = 0;                             // of the members in use, each with its comma
  Buffer values_;
};
