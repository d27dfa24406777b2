// The class statement, done by hand as the host's __build_class__ runs it
// for `class Name(*bases): body` with no keywords: resolve the bases
// (PEP 560 __mro_entries__), choose the most derived metaclass, ask it to
// __prepare__ the namespace, run the body, call the metaclass.
#pragma once

#include <Python.h>

#include "host/ref.h"

namespace orbivane {

// The body of the statement: fills `ns`; `bases_replaced` tells whether
// __mro_entries__ changed the bases (the body then records the declared
// ones as __orig_bases__). False with the host's error set.
using ClassBody = bool (*)(PyObject* ns, PyObject* declared_bases, bool bases_replaced, void* context) noexcept;

// The new class, or null with the host's error set.
Ref run_class_statement(PyObject* name, PyObject* declared_bases, ClassBody body, void* context) noexcept;

}  // namespace orbivane
