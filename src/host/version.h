// Reading the host's version string ("3.10.13 (main, ...)").
#pragma once

namespace orbivane {

struct HostVersion {
  int major = 0;
  int minor = 0;
};

// Up to four dot-separated fields of decimal digits; an empty field counts
// as 0 and the first character that is neither a digit nor "." ends it all.
inline HostVersion parse_host_version(const char* text) noexcept {
  int fields[4] = {0, 0, 0, 0};
  const char* p = text;
  for (int field = 0; field < 4; ++field) {
    while (*p >= '0' && *p <= '9') fields[field] = fields[field] * 10 + (*p++ - '0');
    if (*p != '.') break;
    ++p;
  }
  return HostVersion{fields[0], fields[1]};
}

}  // namespace orbivane
