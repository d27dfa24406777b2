// What the model may ask for in a call besides its query and count: the
// options ORBIVANE_SEARCH_MODEL_OPTIONS offers it (the rows of
// kClientOptions with a model place), given as execute()'s extra keywords.
// Unoffered, an extra keyword is dropped unseen, as it always was.
#pragma once

#include <Python.h>

#include "host/ref.h"
#include "members/members.h"
#include "settings/settings.h"

namespace orbivane::search {

// Takes the offered options' values from `keywords` into `settings`, where
// they win over the deployer's settings of the same options for this call;
// None, or no such keyword, leaves the setting as it is. The values are
// checked in model-place order (timelimit, region, source). Returns the
// failure record that tells the model which value it got wrong, or empty:
// with no error set when every value was taken, with the error set on a
// failure. Runs no host code for the exact types.
Ref take_model_options(const CallKeywords* keywords, settings::Settings& settings, PyObject* globals) noexcept;

}  // namespace orbivane::search
