// execute(): the tool call, lines 35 to 51 of the listing (contract/listing.h).
// The query is checked first; then come the ORBIVANE_SEARCH_* settings
// (settings/settings.h): with none that shapes the search set, the call goes
// on exactly as the listing does, from the import on; otherwise the
// configured search takes over (policy/configured_search.h).
#include "execute/execute.h"

#include "contract/contract.h"
#include "contract/listing.h"
#include "contract/results.h"
#include "host/compat.h"
#include "host/names.h"
#include "members/tool_function.h"
#include "policy/configured_search.h"
#include "search/failure_record.h"
#include "search/model_options.h"
#include "search/search_call.h"

namespace orbivane {

Ref execute_body(BodyCall& body) {
  PyObject* query = body.args[1];
  PyObject* globals = body.function->globals;

  body.line = kLineNoQuery;
  if (compat::ready(query) < 0) return {};
  if (PyUnicode_GET_LENGTH(query) == 0) {
    PendingRecord<3> refusal(globals, kFailureShape);
    if (!refusal) return {};
    return refusal.build({host_names().text_empty, Py_False, contract_names().text_no_query_provided});
  }

  settings::Settings settings;
  settings::UnreadableSetting unreadable;
  if (!settings::read_settings(settings, unreadable)) {
    Ref text = settings::unreadable_setting_text(unreadable);
    return text ? search::failure_record(globals, text.get()) : Ref();
  }
  // What the model asked for (only what the settings offer it) replaces
  // the settings of the same options for this call.
  Ref refused = search::take_model_options(body.keywords, settings, globals);
  if (refused || PyErr_Occurred()) return refused;
  const search::SearchCall call{body.args[0], query, body.args[2], globals, settings};
  if (settings.plain()) return policy::plain_search(call, body.line);
  return policy::configured_search(call, body.line);
}

}  // namespace orbivane
