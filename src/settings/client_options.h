// The client's options: the settings that the library search passes on to
// the client as keywords, one row each in kClientOptions. A row says which
// setting holds the option, what kind of value it takes and its field in
// Settings, its keyword and on which call it goes, and what the cache's key
// holds of it. The settings reader (settings.cpp), the client's arguments
// (search/client_arguments.h) and the cache's key (client_options() below)
// all read the table, so an option added to it reaches all three, and its
// row cannot be written without saying what the key holds of it.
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
#include <iterator>

#include "host/build_rules.h"
#include "host/ref.h"
#include "settings/settings.h"

namespace orbivane::settings {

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
inline constexpr size_t kModelOptionCount = 3;

// What the cache's key holds of an option: the cache answers a call again
// only when everything the key holds is the same.
enum class InKey {
  value,                      // its value as the client gets it, None when unset
  proxy_without_credentials,  // where the search goes out from, not who it is
  left_out,                   // changes how long a search may take, never what it finds
};

struct ClientOption {
  const char* setting;  // the name after ORBIVANE_SEARCH_; null: the model alone sets it
  ValueKind kind;       // a text kind, or `seconds`
  const char* keyword;  // also its name as the model's parameter
  ClientCall call;
  InKey key;
  OnNews news;
  ModelPlace model;
  size_t offset;  // of its field in Settings
  size_t size;    // of that field: a text's room, its NUL included
};

// Safe search has no model place: it is the deployer's policy, not a
// request of the model's.
inline constexpr ClientOption kClientOptions[] = {
    {"REGION", ValueKind::region_code, "region", ClientCall::text, InKey::value, OnNews::yes, ModelPlace::second,
     offsetof(Settings, region), sizeof(Settings::region)},
    {"SAFESEARCH", ValueKind::safesearch_level, "safesearch", ClientCall::text, InKey::value, OnNews::yes,
     ModelPlace::none, offsetof(Settings, safesearch), sizeof(Settings::safesearch)},
    {"TIMELIMIT", ValueKind::time_limit, "timelimit", ClientCall::text, InKey::value, OnNews::yes, ModelPlace::first,
     offsetof(Settings, timelimit), sizeof(Settings::timelimit)},
    {"BACKEND", ValueKind::engine_names, "backend", ClientCall::text, InKey::value, OnNews::no, ModelPlace::none,
     offsetof(Settings, backend), sizeof(Settings::backend)},
    {"PROXY", ValueKind::proxy_url, "proxy", ClientCall::constructor, InKey::proxy_without_credentials, OnNews::no,
     ModelPlace::none, offsetof(Settings, proxy), sizeof(Settings::proxy)},
    {"TIMEOUT", ValueKind::seconds, "timeout", ClientCall::constructor, InKey::left_out, OnNews::no, ModelPlace::none,
     offsetof(Settings, timeout), sizeof(Settings::timeout)},
    {nullptr, ValueKind::source, "source", ClientCall::none, InKey::value, OnNews::no, ModelPlace::third,
     offsetof(Settings, source), sizeof(Settings::source)},
};

constexpr size_t kClientOptionCount = std::size(kClientOptions);

// How many options go on `call`: the room its arguments need.
constexpr size_t options_on(ClientCall call) noexcept {
  size_t count = 0;
  for (const ClientOption& option : kClientOptions) count += option.call == call;
  return count;
}

// The index in kClientOptions of the row at model place `place`.
constexpr size_t model_row(size_t place) noexcept {
  size_t row = 0;
  while (row < kClientOptionCount && kClientOptions[row].model != static_cast<ModelPlace>(place)) ++row;
  return row;
}

constexpr bool one_row_at_each_model_place() noexcept {
  size_t offered = 0;
  for (const ClientOption& option : kClientOptions) offered += option.model != ModelPlace::none;
  for (size_t place = 0; place < kModelOptionCount; ++place)
    if (model_row(place) == kClientOptionCount) return false;
  return offered == kModelOptionCount;
}
static_assert(one_row_at_each_model_place(), "one row at each model place");

// Whether `settings` sets the option: a text not empty, or seconds above 0.
bool option_set(const Settings& settings, const ClientOption& option) noexcept;

// A set option's value as the client is given it: a str, or a float of
// seconds. Null with the error set.
Ref option_value(const Settings& settings, const ClientOption& option) noexcept;

// The options as the cache's key holds them, each as its row says: None
// when none of them is set (most calls), else a tuple in the table's order
// of those the key holds, None where unset. Null with the error set.
Ref client_options(const Settings& settings) noexcept;

// A value the model gives for a text option, put into its field; false
// when the option's kind does not take it, or it holds a NUL. The field is
// written before the value is tested, so after a false it may hold the
// refused value: the call is refused then, and its settings are not used.
bool take_option_text(const ClientOption& option, const char* text, size_t length, Settings& settings) noexcept;

}  // namespace orbivane::settings
