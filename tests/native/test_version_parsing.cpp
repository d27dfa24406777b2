// Unit test of the host version parsing used by the import-time version check.
//
//   test_version_parsing            run the table below; exit status 1 on any mismatch
//   test_version_parsing TEXT...    print "MAJOR.MINOR" for each TEXT, one a line
//
// The second form lets the Python side feed it the running host's own
// version string, which this file cannot know.
#include <cstdio>

#include "version.h"

namespace {

struct Case {
  const char* text;
  int major;
  int minor;
};

const Case cases[] = {
    // What hosts report: the build details and pre-release tags follow the
    // numbers and must not leak into them.
    {"3.10.13 (main, Dec 22 2023, 17:28:00) [GCC 12.2.0]", 3, 10},
    {"3.11.0a1", 3, 11},
    {"3.12.0rc2+ (heads/3.12:abcdef, Sep 1 2023)", 3, 12},
    {"3.13.0 experimental free-threading build", 3, 13},
    {"3.9", 3, 9},
    {"3.10", 3, 10},  // a two-digit minor is not read as 3.1
    {"10.2", 10, 2},
    {"3.100.1", 3, 100},
    // Malformed text: missing fields count as 0, and reading stops at the
    // first character that is neither a digit nor a dot.
    {"", 0, 0},
    {"3", 3, 0},
    {"3.", 3, 0},
    {"3..1", 3, 0},
    {".7", 0, 7},
    {"3.x", 3, 0},
    {"x.3", 0, 0},
    {"3 .10", 3, 0},
    {"-3.10", 0, 0},
    // Only the first two of at most four fields matter; a fifth is never read.
    {"3.10.1.2.5", 3, 10},
    {"1.2.3.4", 1, 2},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      const orbivane::HostVersion v = orbivane::parse_host_version(argv[i]);
      std::printf("%d.%d\n", v.major, v.minor);
    }
    return 0;
  }
  int passed = 0, failed = 0;
  for (const Case& c : cases) {
    const orbivane::HostVersion v = orbivane::parse_host_version(c.text);
    if (v.major == c.major && v.minor == c.minor) {
      ++passed;
    } else {
      ++failed;
      std::printf("FAIL \"%s\": got %d.%d, expected %d.%d\n", c.text, v.major, v.minor, c.major, c.minor);
    }
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
