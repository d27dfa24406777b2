/* An embedding program that starts the host's runtime, imports and uses the
 * tool, finalises the runtime, and does it all again, the given number of
 * rounds. Each round runs the Python text in argv[2]; a round that raises
 * prints the error and ends the program with status 1.
 *
 *   embed_twice ROUNDS CODE
 *
 * The code finds the round's number as ROUND in its globals. With
 * EMBED_FILL_AT_EXIT set, each round first fills the host's table of exit
 * functions, as a program that registered many of its own would. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdio.h>
#include <stdlib.h>

static void nothing_at_exit(void) {}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s ROUNDS CODE\n", argv[0]);
    return 64;
  }
  const int rounds = atoi(argv[1]);
  for (int round = 1; round <= rounds; ++round) {
    Py_Initialize();
    if (getenv("EMBED_FILL_AT_EXIT"))
      while (Py_AtExit(nothing_at_exit) == 0) {
      }
    PyObject* globals = PyDict_New();
    PyObject* number = PyLong_FromLong(round);
    int failed = globals == NULL || number == NULL || PyDict_SetItemString(globals, "ROUND", number) != 0 ||
                 PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) != 0;
    PyObject* result = failed ? NULL : PyRun_String(argv[2], Py_file_input, globals, globals);
    if (result == NULL) {
      fprintf(stderr, "round %d failed:\n", round);
      PyErr_Print();
      failed = 1;
    }
    Py_XDECREF(result);
    Py_XDECREF(number);
    Py_XDECREF(globals);
    fflush(stdout);
    if (Py_FinalizeEx() != 0) {
      fprintf(stderr, "round %d: Py_FinalizeEx failed\n", round);
      return 1;
    }
    if (failed) return 1;
  }
  return 0;
}
