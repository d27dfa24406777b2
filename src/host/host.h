// host/: glue to the CPython host, knowing nothing of web search.
//
//   ref.h                the owning reference handle
//   small_array.h        a growing array with room in place, in host memory
//   compat.h             every difference between the host versions built for
//   version.h            reading the host's version string
//   names.h              interned names the glue itself needs, made once
//   text_table.h         making a table of texts into host strings
//   lookups.h            global and built-in names, imports, optional
//                        attributes, special-method lookup, mapping.get
//   handled_exception.h  the exception in hand inside an `except` clause
//   class_statement.h    the class statement, as __build_class__ runs it
//   traceback.h          traceback entries for functions without frames
//
// Nothing here includes anything outside host/.
#pragma once
