// The about box's version line from a version resource's ProductVersion.
#pragma once

#include <cstddef>
#include <cstdio>

namespace kestrove::ui {

// "Version " and the product version with blanks dropped and commas as dots
// ("1, 2, 3, 4" gives "Version 1.2.3.4"), cut to fit `capacity` bytes.
inline void version_text(const char* product_version, char* out, size_t capacity) {
  if (capacity == 0) return;
  int head = std::snprintf(out, capacity, "Version ");
  size_t n = head < 0 ? 0 : static_cast<size_t>(head);
  if (n >= capacity) return;
  for (const char* p = product_version; p && *p && n + 1 < capacity; ++p) {
    if (*p == ' ') continue;
    out[n++] = *p == ',' ? '.' : *p;
  }
  out[n] = '\0';
}

}  // namespace kestrove::ui
