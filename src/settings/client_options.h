// The client's options: the settings that the library search passes on to
// the client as keywords, one row each in kClientOptions. A row says which
// setting holds the option, what kind of value it takes, its keyword and
// on which call it goes, and what the cache's key holds of it. The settings
// reader (settings.cpp), the client's arguments (search/client_arguments.h)
// and the cache's key (client_options() below) all read the table, so an
// option added to it reaches all three, and its row cannot be written
// without saying what the key holds of it.
//
// The keywords go in the table's order, only those set:
//
//   DDGS(proxy=PROXY, timeout=TIMEOUT)
//   ddgs.text(query, max_results=N, region=R, safesearch=S, timelimit=T, backend=B)
//
// and the key's part is (region, safesearch, timelimit, backend, proxy).
#pragma once

#include <Python.h>

#include <cstddef>

#include "host/build_rules.h"
#include "host/ref.h"

namespace orbivane::search {

// A text setting kept by value, so that a copy (the deadline's worker keeps
// one) never points into an environment another thread may change. Empty
// when unset; the reader refuses a value too long for it.
template <size_t N>
struct SettingText {
  char text[N] = {};
  bool set() const noexcept { return text[0] != '\0'; }
};

// The options' values, one field per row of the table; unset, the client's
// own defaults apply. Settings (settings.h) derives from it.
struct ClientOptionValues {
  SettingText<8> region;       // "us-en"
  SettingText<16> safesearch;  // "on", "moderate", "off"
  SettingText<2> timelimit;    // "d", "w", "m", "y"
  SettingText<256> backend;    // "auto" or engine names, comma-separated
  SettingText<1024> proxy;     // a proxy URL (proxy_url.h)
  double timeout = 0;          // seconds per request; 0: the client's own
};

// What kind of value a setting takes: settings.cpp reads each kind, and says
// what a refused value must be. All but `seconds` are kept as text.
enum class ValueKind {
  region_code,       // two lowercase letters, a hyphen, two lowercase letters
  safesearch_level,  // on, moderate, off
  time_limit,        // d, w, m, y
  engine_names,      // names of a-z, 0-9 and _, comma-separated
  proxy_url,         // proxy_url.h; a secret, never shown
  seconds,           // a positive number, at most threading.TIMEOUT_MAX; kept as a double
};

// The call that takes the option as a keyword.
enum class ClientCall {
  constructor,  // DDGS(...)
  text,         // ddgs.text(query, max_results=N, ...)
};

// What the cache's key holds of an option: the cache answers a call again
// only when everything the key holds is the same.
enum class InKey {
  value,                      // its value as the client gets it, None when unset
  proxy_without_credentials,  // where the search goes out from, not who it is
  left_out,                   // changes how long a search may take, never what it finds
};

struct ClientOption {
  const char* setting;  // the name after ORBIVANE_SEARCH_
  ValueKind kind;
  const char* keyword;
  ClientCall call;
  InKey key;
  size_t offset;  // of its field in ClientOptionValues
  size_t size;    // of that field: a text's room, its NUL included
};

inline constexpr ClientOption kClientOptions[] = {
    {"REGION", ValueKind::region_code, "region", ClientCall::text, InKey::value,
     offsetof(ClientOptionValues, region), sizeof(ClientOptionValues::region)},
    {"SAFESEARCH", ValueKind::safesearch_level, "safesearch", ClientCall::text, InKey::value,
     offsetof(ClientOptionValues, safesearch), sizeof(ClientOptionValues::safesearch)},
    {"TIMELIMIT", ValueKind::time_limit, "timelimit", ClientCall::text, InKey::value,
     offsetof(ClientOptionValues, timelimit), sizeof(ClientOptionValues::timelimit)},
    {"BACKEND", ValueKind::engine_names, "backend", ClientCall::text, InKey::value,
     offsetof(ClientOptionValues, backend), sizeof(ClientOptionValues::backend)},
    {"PROXY", ValueKind::proxy_url, "proxy", ClientCall::constructor, InKey::proxy_without_credentials,
     offsetof(ClientOptionValues, proxy), sizeof(ClientOptionValues::proxy)},
    {"TIMEOUT", ValueKind::seconds, "timeout", ClientCall::constructor, InKey::left_out,
     offsetof(ClientOptionValues, timeout), sizeof(ClientOptionValues::timeout)},
};

constexpr size_t kClientOptionCount = sizeof kClientOptions / sizeof kClientOptions[0];

// How many options go on `call`: the room its arguments need.
constexpr size_t options_on(ClientCall call) noexcept {
  size_t count = 0;
  for (const ClientOption& option : kClientOptions) count += option.call == call;
  return count;
}

// An option's value in `values`: its text (empty when unset) or its seconds
// (0 when unset), as its kind says.
inline const char* option_text(const ClientOptionValues& values, const ClientOption& option) noexcept {
  return reinterpret_cast<const char*>(&values) + option.offset;
}
inline char* option_text(ClientOptionValues& values, const ClientOption& option) noexcept {
  return reinterpret_cast<char*>(&values) + option.offset;
}
inline const double& option_seconds(const ClientOptionValues& values, const ClientOption& option) noexcept {
  return *reinterpret_cast<const double*>(option_text(values, option));
}
inline double& option_seconds(ClientOptionValues& values, const ClientOption& option) noexcept {
  return *reinterpret_cast<double*>(option_text(values, option));
}
inline bool option_set(const ClientOptionValues& values, const ClientOption& option) noexcept {
  return option.kind == ValueKind::seconds ? option_seconds(values, option) > 0 : *option_text(values, option) != '\0';
}

// Whether `values` sets any of the options whose rows `picks`.
template <class Picks>
bool sets_any(const ClientOptionValues& values, Picks picks) noexcept {
  for (const ClientOption& option : kClientOptions)
    if (picks(option) && option_set(values, option)) return true;
  return false;
}

// A set option's value as the client is given it: a str, or a float of
// seconds. Null with the error set.
Ref option_value(const ClientOptionValues& values, const ClientOption& option) noexcept;

// The options as the cache's key holds them, each as its row says: None
// when none of them is set (most calls), else a tuple in the table's order
// of those the key holds, None where unset. Null with the error set.
Ref client_options(const ClientOptionValues& values) noexcept;

}  // namespace orbivane::search
