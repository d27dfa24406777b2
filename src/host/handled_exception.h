// The exception in hand inside an `except` clause.
#pragma once

#include <Python.h>

#include "host/compat.h"
#include "host/ref.h"

namespace orbivane {

// Takes the pending exception and makes it what sys.exc_info() reports
// until the scope ends, so that errors raised meanwhile chain to it; then
// puts the frame's own handled-exception slot back as it was.
class HandledException {
 public:
  HandledException() noexcept : value_(Ref::steal(compat::fetch_exception())) {
    compat::HandledSlot::handle(value_.get());
  }
  HandledException(const HandledException&) = delete;
  HandledException& operator=(const HandledException&) = delete;

  PyObject* value() const noexcept { return value_.get(); }

  // `raise` with no argument: the exception is pending again.
  void reraise() noexcept {
    if (value_) compat::restore_exception(value_.release());
  }

 private:
  compat::HandledSlot outer_;  // declared first: restored last, after value_ is gone
  Ref value_;
};

}  // namespace orbivane
