/*
 * Creates the Python strings the library search needs, once, in the shared ClientTexts: a table
 * fills the single fields, loops fill the arrays sized by the settings, and a keyword tuple is
 * built last from one of the names.
 */
#include "search/client_texts.h"

#include "contract/member_table.h"
#include "host/text_table.h"

namespace orbivane::search {
namespace {

using T = ClientTexts;

// The flag is true for names and false for texts used only as values.
const TextRow<T> kTexts[] = {
    {&T::str_DDGS, "DDGS", true},
    {&T::str_text, "text", true},
    {&T::str_news, "news", true},
    {&T::str_max_results, "max_results", true},
    {&T::str_proxy, "proxy", true},
    {&T::str_title, "title", true},
    {&T::str_body, "body", true},
    {&T::str_href, "href", true},
    {&T::str_results, "results", true},
    {&T::str_url, "url", true},
    {&T::str_date, "date", true},
    {&T::str_source, "source", true},
    {&T::text_comma, ", ", false},
    {&T::text_colon, ": ", false},
    {&T::text_no_results_found, "No results found.", false},
    {&T::str__fallback_search, kFallbackSearchMember.name, true},
};

}  // namespace

bool make_client_texts() noexcept {
  ClientTexts& t = detail::the_client_texts;
  if (!make_texts(t, kTexts)) return false;
  for (size_t i = 0; i < std::size(settings::kClientPackageNames); ++i) {
    // A filled slot is skipped, so a call after a partial failure resumes there without leaking
    // references.
    if (t.str_client_packages[i] == nullptr) t.str_client_packages[i] = PyUnicode_InternFromString(settings::kClientPackageNames[i]);
    if (t.str_client_packages[i] == nullptr) return false;
  }
  for (size_t i = 0; i < settings::kClientOptionCount; ++i) {
    if (t.str_options[i] == nullptr) t.str_options[i] = PyUnicode_InternFromString(settings::kClientOptions[i].keyword);
    if (t.str_options[i] == nullptr) return false;
  }
  // Must follow the table, which supplies the packed name.
  if (t.kw_max_results == nullptr) t.kw_max_results = PyTuple_Pack(1, t.str_max_results);
  return t.kw_max_results != nullptr;
}

}  // namespace orbivane::search
