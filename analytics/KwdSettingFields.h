#pragma once
// The settings objects' fields, one line each: a scalar held in an atomic, or an optional text behind
// the object's `textMutex_`, each with its getter and setter. Used inside the settings classes only.
// Every text set advances the object's `textGeneration_`, so readers can keep what they made of
// the texts until it moves.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

// What both settings classes keep beside their fields: the texts' mutex and generation.
class KwdSettingsBase {
 public:
  // Advances whenever a text setting is set.
  uint64_t textGeneration() const { return textGeneration_.load(std::memory_order_acquire); }

 protected:
  mutable std::mutex textMutex_;
  std::atomic<uint64_t> textGeneration_{0};
};

#define KWD_SCALAR(type, name, setter, initial)                         \
 public:                                                                \
  type name() const { return name##_.load(std::memory_order_relaxed); } \
  void setter(type v) { name##_.store(v, std::memory_order_relaxed); }  \
                                                                        \
 private:                                                               \
  std::atomic<type> name##_{initial};

#define KWD_TEXT(name, setter)                               \
 public:                                                     \
  std::optional<std::string> name() const {                  \
    std::lock_guard g(textMutex_);                           \
    return name##_;                                          \
  }                                                          \
  void setter(std::optional<std::string> v) {                \
    std::lock_guard g(textMutex_);                           \
    name##_ = std::move(v);                                  \
    textGeneration_.fetch_add(1, std::memory_order_release); \
  }                                                          \
                                                             \
 private:                                                    \
  std::optional<std::string> name##_;

// With a class's field list: sets each field of `to` to its value in `from`.
#define KWD_COPY_SCALAR(type, name, setter, initial) to.setter(from.name());
#define KWD_COPY_TEXT(name, setter) to.setter(from.name());
