#include "traceback.h"

#include <frameobject.h>

#include "compat.h"
#include "constants.h"
#include "ref.h"

namespace orbivane {

void add_traceback_entry(const char* function_name, int line, PyObject* globals) noexcept {
  // The entry is made with the exception put aside: creating the code
  // object and the frame must not see, or clobber, the pending error.
  PyObject* pending = compat::fetch_exception();
  Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourceFile, function_name, line)));
  Ref frame;
  if (code) {
    frame = Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals, nullptr)));
  }
  if (!frame) {
    // Losing one entry beats losing the error it was meant to explain.
    PyErr_Clear();
    if (pending) compat::restore_exception(pending);
    return;
  }
  compat::set_frame_line(reinterpret_cast<PyFrameObject*>(frame.get()), line);
  if (pending) compat::restore_exception(pending);
  PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace orbivane
