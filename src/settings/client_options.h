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
//   ddgs.news(query, max_results=N, region=R, safesearch=S, timelimit=T)
//
// news() in place of text() when the call asks for news (`source`), and the
// key's part is (region, safesearch, timelimit, backend, proxy, source).
//
// ORBIVANE_SEARCH_MODEL_OPTIONS may offer the rows with a model place to
// the model as parameters of its own; what the model gives lands in the
// same field, for that call, so the calls and the key need nothing more.
#pragma once

#include <Python.h>

#include <cstddef>

#include "host/build_rules.h"
#include "host/ref.h"

namespace orbivane::settings {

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
  SettingText<8> source;       // "news", else unset: web pages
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
  source,            // web, news (only the model gives it)
};

// The call that takes the option as a keyword.
enum class ClientCall {
  constructor,  // DDGS(...)
  text,         // ddgs.text(query, max_results=N, ...), and news(...) unless OnNews::no
  none,         // no keyword: it chooses which search runs
};

// Whether a text(...) option goes on news(...) too: 8.1.1's news() has no
// `backend`, and news has engines of its own.
enum class OnNews : bool { no, yes };

// The option's place among the parameters the model may be offered
// (ORBIVANE_SEARCH_MODEL_OPTIONS): the schema lists them, and a call checks
// them, in this order.
enum class ModelPlace : signed char { none = -1, first, second, third };

// What the cache's key holds of an option: the cache answers a call again
// only when everything the key holds is the same.
enum class InKey {
  value,                      // its value as the client gets it, None when unset
  proxy_without_credentials,  // where the search goes out from, not who it is
  left_out,                   // changes how long a search may take, never what it finds
};

struct ClientOption {
  const char* setting;  // the name after ORBIVANE_SEARCH_; null: the model alone sets it
  ValueKind kind;
  const char* keyword;  // also its name as the model's parameter
  ClientCall call;
  InKey key;
  OnNews news;
  ModelPlace model;
  size_t offset;  // of its field in ClientOptionValues
  size_t size;    // of that field: a text's room, its NUL included
};

// Safe search has no model place: it is the deployer's policy, not a
// request of the model's.
inline constexpr ClientOption kClientOptions[] = {
    {"REGION", ValueKind::region_code, "region", ClientCall::text, InKey::value, OnNews::yes, ModelPlace::second,
     offsetof(ClientOptionValues, region), sizeof(ClientOptionValues::region)},
    {"SAFESEARCH", ValueKind::safesearch_level, "safesearch", ClientCall::text, InKey::value, OnNews::yes,
     ModelPlace::none, offsetof(ClientOptionValues, safesearch), sizeof(ClientOptionValues::safesearch)},
    {"TIMELIMIT", ValueKind::time_limit, "timelimit", ClientCall::text, InKey::value, OnNews::yes, ModelPlace::first,
     offsetof(ClientOptionValues, timelimit), sizeof(ClientOptionValues::timelimit)},
    {"BACKEND", ValueKind::engine_names, "backend", ClientCall::text, InKey::value, OnNews::no, ModelPlace::none,
     offsetof(ClientOptionValues, backend), sizeof(ClientOptionValues::backend)},
    {"PROXY", ValueKind::proxy_url, "proxy", ClientCall::constructor, InKey::proxy_without_credentials, OnNews::no,
     ModelPlace::none, offsetof(ClientOptionValues, proxy), sizeof(ClientOptionValues::proxy)},
    {"TIMEOUT", ValueKind::seconds, "timeout", ClientCall::constructor, InKey::left_out, OnNews::no, ModelPlace::none,
     offsetof(ClientOptionValues, timeout), sizeof(ClientOptionValues::timeout)},
    {nullptr, ValueKind::source, "source", ClientCall::none, InKey::value, OnNews::no, ModelPlace::third,
     offsetof(ClientOptionValues, source), sizeof(ClientOptionValues::source)},
};

constexpr size_t kClientOptionCount = sizeof kClientOptions / sizeof kClientOptions[0];

// How many options go on `call`: the room its arguments need.
constexpr size_t options_on(ClientCall call) noexcept {
  size_t count = 0;
  for (const ClientOption& option : kClientOptions) count += option.call == call;
  return count;
}

// The rows the model may be offered, by model place: the row's index in
// kClientOptions (kClientOptionCount for none).
inline constexpr size_t kModelOptionCount = 3;
constexpr size_t model_row(size_t place) noexcept {
  for (size_t i = 0; i < kClientOptionCount; ++i)
    if (static_cast<signed char>(kClientOptions[i].model) == static_cast<signed char>(place)) return i;
  return kClientOptionCount;
}
inline const ClientOption& model_option(size_t place) noexcept { return kClientOptions[model_row(place)]; }

constexpr bool one_row_at_each_model_place() noexcept {
  size_t rows = 0;
  for (const ClientOption& option : kClientOptions) rows += option.model != ModelPlace::none;
  for (size_t place = 0; place < kModelOptionCount; ++place)
    if (model_row(place) == kClientOptionCount) return false;
  return rows == kModelOptionCount;
}
static_assert(one_row_at_each_model_place(), "one row at each model place");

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

}  // namespace orbivane::settings
