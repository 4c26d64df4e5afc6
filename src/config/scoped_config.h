#pragma once
// For tests: the configuration is read-only for the program; a test that needs other settings
// replaces it for one scope, and the earlier one comes back after.
#include <utility>

#include "config/config.h"

namespace config {
namespace detail {
Config& writableConfig();
}  // namespace detail

class ScopedConfig {
 public:
  explicit ScopedConfig(Config c = {})
      : saved_(std::exchange(detail::writableConfig(), std::move(c))) {}
  ~ScopedConfig() { detail::writableConfig() = std::move(saved_); }
  ScopedConfig(const ScopedConfig&) = delete;
  ScopedConfig& operator=(const ScopedConfig&) = delete;

  Config& operator*() { return detail::writableConfig(); }
  Config* operator->() { return &detail::writableConfig(); }

 private:
  Config saved_;
};

}  // namespace config
