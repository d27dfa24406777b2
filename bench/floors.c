/* What the tool's paths cost when written plainly in C, with none of what
 * the tool must add (binding, the recursion guard, the settings, the
 * warning filters, the caller's exception state, any check on a value):
 * the floors that bench/run.py holds the module against. Compiled at every
 * run into a temporary directory, as noop_fastcall.c is.
 *
 *   search(query, max_results)
 *       the library search at its plainest: DDGS from the loaded package in
 *       sys.modules (as a repeated import finds it), DDGS(), __enter__,
 *       text(query, max_results=n), list(), three dict reads per hit
 *       (borrowed, exact str assumed) into one PyUnicode_New filled with
 *       memcpy, {"results": list}, ToolResult(content=..., data=...),
 *       __exit__(None, None, None). No error it does not have to handle.
 *
 *   Schema().parameters
 *       a getter copying four prepared dictionaries (PyDict_Copy) and the
 *       prepared list (a slice), and storing the copies in their parents.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <string.h>

/* The small writers inlined whatever the compiler's estimate: from 3.13 on
 * the host's string macros are functions, which tip GCC into calling these
 * (and memcpy of a variable length) once per piece. */
#if defined(__GNUC__)
#define WRITER static inline __attribute__((always_inline))
#else
#define WRITER static inline
#endif

static PyObject *str_package, *str_DDGS, *str_text, *str___enter__, *str___exit__;
static PyObject *str_title, *str_body, *str_href, *str_results, *str_empty;
static PyObject *kw_max_results, *kw_content_data;
static PyObject *tool_result;

static Py_ssize_t
digits_of(Py_ssize_t n)
{
    Py_ssize_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

static PyObject *
found(PyObject *item, PyObject *key)
{
    PyObject *value = PyDict_GetItemWithError(item, key);
    return value ? value : str_empty;
}

/* Writes `text` (ASCII) at `*at`; `kind` is the content's. */
WRITER void
put_ascii(int kind, void *data, Py_ssize_t *at, const char *text, Py_ssize_t length)
{
    if (kind == PyUnicode_1BYTE_KIND) {
        memcpy((char *)data + *at, text, length);
    } else {
        for (Py_ssize_t i = 0; i < length; ++i) PyUnicode_WRITE(kind, data, *at + i, text[i]);
    }
    *at += length;
}

WRITER void
put_text(PyObject *content, int kind, void *data, Py_ssize_t *at, PyObject *text)
{
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_KIND(text) == kind) {
        memcpy((char *)data + *at * kind, PyUnicode_DATA(text), length * kind);
    } else {
        PyUnicode_CopyCharacters(content, *at, text, 0, length);
    }
    *at += length;
}

static PyObject *
hits_text(PyObject *results)
{
    Py_ssize_t n = PyList_GET_SIZE(results);
    PyObject **values = PyMem_Malloc(3 * n * sizeof(PyObject *));
    if (values == NULL) return PyErr_NoMemory();
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 0x7f;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(results, i);
        PyObject **v = values + 3 * i;
        v[0] = found(item, str_title);
        v[1] = found(item, str_body);
        v[2] = found(item, str_href);
        length += digits_of(i + 1) + 2 + 4 + 9 + (i ? 2 : 0);
        for (int k = 0; k < 3; ++k) {
            length += PyUnicode_GET_LENGTH(v[k]);
            if (PyUnicode_MAX_CHAR_VALUE(v[k]) > max_char) max_char = PyUnicode_MAX_CHAR_VALUE(v[k]);
        }
    }
    PyObject *content = PyUnicode_New(length, max_char);
    if (content == NULL) {
        PyMem_Free(values);
        return NULL;
    }
    int kind = PyUnicode_KIND(content);
    void *data = PyUnicode_DATA(content);
    Py_ssize_t at = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject **v = values + 3 * i;
        char number[24];
        Py_ssize_t count = digits_of(i + 1);
        for (Py_ssize_t k = count - 1, m = i + 1; k >= 0; --k, m /= 10) number[k] = (char)('0' + m % 10);
        if (i) put_ascii(kind, data, &at, "\n\n", 2);
        put_ascii(kind, data, &at, number, count);
        put_ascii(kind, data, &at, ". ", 2);
        put_text(content, kind, data, &at, v[0]);
        put_ascii(kind, data, &at, "\n   ", 4);
        put_text(content, kind, data, &at, v[1]);
        put_ascii(kind, data, &at, "\n   URL: ", 9);
        put_text(content, kind, data, &at, v[2]);
    }
    PyMem_Free(values);
    return content;
}

static PyObject *
search(PyObject *module, PyObject *const *args, Py_ssize_t nargs)
{
    (void)module;
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "search(query, max_results)");
        return NULL;
    }
    if (tool_result == NULL) {
        PyObject *base = PyImport_ImportModule("orbivane.tools.base");
        if (base == NULL) return NULL;
        tool_result = PyObject_GetAttrString(base, "ToolResult");
        Py_DECREF(base);
        if (tool_result == NULL) return NULL;
    }
    PyObject *package = PyDict_GetItemWithError(PyImport_GetModuleDict(), str_package);
    if (package == NULL) return PyErr_Occurred() ? NULL : PyErr_Format(PyExc_ImportError, "no package");
    PyObject *ddgs_class = PyObject_GetAttr(package, str_DDGS);
    if (ddgs_class == NULL) return NULL;
    PyObject *client = PyObject_CallNoArgs(ddgs_class);
    Py_DECREF(ddgs_class);
    if (client == NULL) return NULL;
    PyObject *ddgs = PyObject_VectorcallMethod(str___enter__, &client, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    PyObject *result = NULL;
    if (ddgs != NULL) {
        PyObject *text_args[] = {ddgs, args[0], args[1]};
        PyObject *found_hits = PyObject_VectorcallMethod(str_text, text_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                         kw_max_results);
        Py_DECREF(ddgs);
        PyObject *results = found_hits ? PySequence_List(found_hits) : NULL;
        Py_XDECREF(found_hits);
        PyObject *content = results ? hits_text(results) : NULL;
        PyObject *data = content ? PyDict_New() : NULL;
        if (data != NULL && PyDict_SetItem(data, str_results, results) == 0) {
            PyObject *values[] = {content, data};
            result = PyObject_Vectorcall(tool_result, values, 0, kw_content_data);
        }
        Py_XDECREF(data);
        Py_XDECREF(content);
        Py_XDECREF(results);
    }
    if (result != NULL) {
        PyObject *exit_args[] = {client, Py_None, Py_None, Py_None};
        PyObject *exited = PyObject_VectorcallMethod(str___exit__, exit_args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
        if (exited == NULL) Py_CLEAR(result);
        Py_XDECREF(exited);
    }
    Py_DECREF(client);
    return result;
}

/* ---- the parameters floor ---- */

static PyObject *schema_outer, *schema_properties, *schema_query, *schema_max_results, *schema_required;
static PyObject *str_properties, *str_required, *str_query, *str_max_results_name;

static PyObject *
schema_parameters(PyObject *self, void *closure)
{
    (void)self;
    (void)closure;
    PyObject *outer = PyDict_Copy(schema_outer);
    PyObject *properties = PyDict_Copy(schema_properties);
    PyObject *query = PyDict_Copy(schema_query);
    PyObject *max_results = PyDict_Copy(schema_max_results);
    PyObject *required = PyList_GetSlice(schema_required, 0, PyList_GET_SIZE(schema_required));
    PyObject *made = NULL;
    if (outer && properties && query && max_results && required &&
        PyDict_SetItem(properties, str_query, query) == 0 &&
        PyDict_SetItem(properties, str_max_results_name, max_results) == 0 &&
        PyDict_SetItem(outer, str_properties, properties) == 0 &&
        PyDict_SetItem(outer, str_required, required) == 0)
        made = Py_NewRef(outer);
    Py_XDECREF(outer);
    Py_XDECREF(properties);
    Py_XDECREF(query);
    Py_XDECREF(max_results);
    Py_XDECREF(required);
    return made;
}

static PyGetSetDef schema_getset[] = {
    {"parameters", schema_parameters, NULL, NULL, NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyTypeObject schema_type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "floors.Schema",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_new = PyType_GenericNew,
    .tp_getset = schema_getset,
};

static int
prepare_schema(void)
{
    str_properties = PyUnicode_InternFromString("properties");
    str_required = PyUnicode_InternFromString("required");
    str_query = PyUnicode_InternFromString("query");
    str_max_results_name = PyUnicode_InternFromString("max_results");
    schema_outer = Py_BuildValue("{s:s,s:O,s:O}", "type", "object", "properties", Py_None, "required", Py_None);
    schema_properties = Py_BuildValue("{s:O,s:O}", "query", Py_None, "max_results", Py_None);
    schema_query = Py_BuildValue("{s:s,s:s}", "type", "string", "description", "The search query");
    schema_max_results = Py_BuildValue("{s:s,s:s,s:i}", "type", "integer", "description",
                                       "Maximum number of results (default 5)", "default", 5);
    schema_required = Py_BuildValue("[s]", "query");
    return schema_outer && schema_properties && schema_query && schema_max_results && schema_required ? 0 : -1;
}

static PyMethodDef floors_methods[] = {
    {"search", (PyCFunction)(void (*)(void))search, METH_FASTCALL, "The library search at its plainest."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floors_module = {
    PyModuleDef_HEAD_INIT, "floors", NULL, -1, floors_methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC
PyInit_floors(void)
{
    str_package = PyUnicode_InternFromString("duckduckgo_search");
    str_DDGS = PyUnicode_InternFromString("DDGS");
    str_text = PyUnicode_InternFromString("text");
    str___enter__ = PyUnicode_InternFromString("__enter__");
    str___exit__ = PyUnicode_InternFromString("__exit__");
    str_title = PyUnicode_InternFromString("title");
    str_body = PyUnicode_InternFromString("body");
    str_href = PyUnicode_InternFromString("href");
    str_results = PyUnicode_InternFromString("results");
    str_empty = PyUnicode_InternFromString("");
    /* Interned, as the host's own keyword names are, so that matching them
     * to parameters succeeds by identity. */
    kw_max_results = Py_BuildValue("(N)", PyUnicode_InternFromString("max_results"));
    kw_content_data = Py_BuildValue("(NN)", PyUnicode_InternFromString("content"), PyUnicode_InternFromString("data"));
    if (!kw_content_data || !kw_max_results || prepare_schema() < 0 || PyType_Ready(&schema_type) < 0) return NULL;
    PyObject *module = PyModule_Create(&floors_module);
    if (module == NULL) return NULL;
    Py_INCREF(&schema_type);
    if (PyModule_AddObject(module, "Schema", (PyObject *)&schema_type) < 0) {
        Py_DECREF(&schema_type);
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
