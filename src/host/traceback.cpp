#include "host/traceback.h"

#include <frameobject.h>

#include "host/compat.h"
#include "host/ref.h"

namespace orbivane {

void add_traceback_entry(const char* file, const char* function, int line, PyObject* globals) noexcept {
  // The entry is made with the exception put aside: creating the code
  // object and the frame must not see, or clobber, the pending error.
  PyObject* pending = compat::fetch_exception();
  Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, function, line)));
  Ref frame;
  if (code) {
    frame = Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals, nullptr)));
  }
  if (!frame) {
    // Losing one entry beats losing the error it was meant to explain.
    PyErr_Clear();  // whatever failed while making the entry
    if (pending) compat::restore_exception(pending);
    return;
  }
  compat::set_frame_line(reinterpret_cast<PyFrameObject*>(frame.get()), line);
  if (pending) compat::restore_exception(pending);
  PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace orbivane
