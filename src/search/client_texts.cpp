#include "search/client_texts.h"

#include "contract/member_table.h"
#include "host/text_table.h"

namespace orbivane {
namespace {

using T = ClientTexts;

const TextRow<T> kTexts[] = {
    {&T::str_duckduckgo_search, "duckduckgo_search", true},
    {&T::str_ddgs, "ddgs", true},
    {&T::str_DDGS, "DDGS", true},
    {&T::str_text, "text", true},
    {&T::str_max_results, "max_results", true},
    {&T::str_proxy, "proxy", true},
    {&T::str_title, "title", true},
    {&T::str_body, "body", true},
    {&T::str_href, "href", true},
    {&T::str_results, "results", true},
    {&T::text_no_results_found, "No results found.", false},
    {&T::str__fallback_search, kFallbackSearchMember.name, true},
};

}  // namespace

bool make_client_texts() noexcept {
  ClientTexts& t = detail::the_client_texts;
  if (!make_texts(t, kTexts)) return false;
  for (size_t i = 0; i < search::kClientOptionCount; ++i) {
    if (t.str_options[i] == nullptr) t.str_options[i] = PyUnicode_InternFromString(search::kClientOptions[i].keyword);
    if (t.str_options[i] == nullptr) return false;
  }
  if (t.kw_max_results == nullptr) t.kw_max_results = PyTuple_Pack(1, t.str_max_results);
  return t.kw_max_results != nullptr;
}

}  // namespace orbivane
