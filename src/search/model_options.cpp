#include "search/model_options.h"

#include <cstring>

#include "host/compat.h"
#include "members/binding.h"
#include "search/client_texts.h"
#include "search/failure_record.h"
#include "settings/client_options.h"

namespace orbivane::search {
namespace {

// What the model is told a value must be, by model place.
constexpr const char* kMustBe[settings::kModelOptionCount] = {
    "timelimit must be d, w, m or y",
    "region must be a code such as us-en",
    "source must be web or news",
};

// How much of a refused value the model is shown.
constexpr Py_ssize_t kShownCharacters = 50;

// Whether the keyword `key` (a str) names the option `name`: as the binder
// compares a keyword with a parameter's name.
int names_option(PyObject* key, PyObject* name) noexcept {
  if (key == name) return 1;
  if (compat::ready(key) < 0) return -1;
  return keyword_equals_name(key, name);
}

// The refusal of `value` for the option at `place`.
Ref refusal(size_t place, PyObject* value, PyObject* globals) noexcept {
  Ref shown;
  if (PyUnicode_CheckExact(value)) {
    const bool cut = PyUnicode_GET_LENGTH(value) > kShownCharacters;
    Ref head = cut ? Ref::steal(PyUnicode_Substring(value, 0, kShownCharacters)) : Ref::borrow(value);
    if (head) shown = Ref::steal(PyObject_Repr(head.get()));
    if (shown && cut) shown = Ref::steal(PyUnicode_FromFormat("%U...", shown.get()));
  } else {
    shown = Ref::steal(PyUnicode_FromFormat("a value of type %.200s", Py_TYPE(value)->tp_name));
  }
  if (!shown) return {};
  Ref text = Ref::steal(PyUnicode_FromFormat("%s, not %U", kMustBe[place], shown.get()));
  return text ? failure_record(globals, text.get()) : Ref();
}

// Whether the option takes `value` (an exact str), into its field.
bool take(const settings::ClientOption& option, PyObject* value, settings::Settings& settings) noexcept {
  if (compat::ready(value) < 0 || !PyUnicode_IS_ASCII(value)) return false;
  const auto* text = static_cast<const char*>(PyUnicode_DATA(value));
  const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(value));
  if (!settings::take_option_text(option, text, length, settings)) return false;
  // Web pages are what a call searches without the option: the same call,
  // and the same key in the cache.
  if (option.kind == settings::ValueKind::source && std::strcmp(settings.source.text, "web") == 0)
    settings.source.text[0] = '\0';
  return true;
}

}  // namespace

Ref take_model_options(const CallKeywords* keywords, settings::Settings& settings, PyObject* globals) noexcept {
  if (settings.model_options == 0 || keywords == nullptr) return {};
  // Each extra keyword in the order of the call, compared with the offered
  // options until one matches; the first value given for an option stands.
  PyObject* given[settings::kModelOptionCount] = {};
  for (Py_ssize_t j = 0; j < keywords->count(); ++j) {
    if (!keywords->extra(j)) continue;
    PyObject* key = PyTuple_GET_ITEM(keywords->names, j);
    for (size_t place = 0; place < settings::kModelOptionCount; ++place) {
      if (!settings.offers(place)) continue;
      const int found = names_option(key, client_texts().str_options[settings::model_row(place)]);
      if (found < 0) return {};
      if (found == 0) continue;
      if (given[place] == nullptr) given[place] = keywords->values[j];
      break;
    }
  }
  for (size_t place = 0; place < settings::kModelOptionCount; ++place) {
    PyObject* value = given[place];
    if (value == nullptr || value == Py_None) continue;
    if (!PyUnicode_CheckExact(value) || !take(settings::kClientOptions[settings::model_row(place)], value, settings))
      return PyErr_Occurred() ? Ref() : refusal(place, value, globals);
  }
  return {};
}

}  // namespace orbivane::search
