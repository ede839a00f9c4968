// Fault injection for the failure tests of the toolkit's callers.
//
// TAV_SSL_FAIL holds a comma-separated list of entries of the form
//
//   entry_point=code          for example  tav_secure_soc_init=410
//   entry_point:identifier=code            tav_attribute_set_buffer:203=407
//
// A call of a listed entry point (with the listed attribute identifier, when
// one is given) returns the code at once and does nothing else. Entries that
// do not follow the form are ignored. The variable is read at every call,
// so a test can change it between calls. Only failures can be injected: no
// entry makes a call succeed that would otherwise fail.

#include "internal.h"

#include <cstdlib>

namespace tavssl {

namespace {

constexpr std::size_t kMaxSettingBytes = 4096;

// Parses a decimal number of 1 to 9 digits.
bool parseNumber(std::string_view text, int &value) {
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

int injectedFault(std::string_view entryPoint, int identifier) noexcept {
  const char *value = std::getenv("TAV_SSL_FAIL");
  if (value == nullptr) return 0;
  std::string_view setting(value);
  if (setting.size() > kMaxSettingBytes) return 0;
  while (!setting.empty()) {
    std::size_t comma = setting.find(',');
    std::string_view entry = setting.substr(0, comma);
    setting = comma == std::string_view::npos ? std::string_view()
                                                    : setting.substr(comma + 1);
    std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, equals);
    int code = 0;
    if (!parseNumber(entry.substr(equals + 1), code) || code == 0) continue;
    std::size_t colon = name.find(':');
    if (colon != std::string_view::npos) {
      int wanted = 0;
      if (!parseNumber(name.substr(colon + 1), wanted) || wanted != identifier) continue;
      name = name.substr(0, colon);
    }
    if (name == entryPoint) return code;
  }
  return 0;
}

}  // namespace tavssl
