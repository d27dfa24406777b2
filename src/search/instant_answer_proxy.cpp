#include "search/instant_answer_proxy.h"

#include <cstdio>
#include <cstring>

#include "search/instant_answer_texts.h"
#include "settings/proxy_url.h"

namespace orbivane::search {
namespace {

// Decodes strictly: bytes that are not UTF-8 give null with UnicodeDecodeError set.
Ref text_of(const settings::ProxyUrl::View& view) noexcept {
  return Ref::steal(PyUnicode_DecodeUTF8(view.start, static_cast<Py_ssize_t>(view.length), nullptr));
}

// The count passed includes the receiver, so it is 2 with one argument and 3 with two; a null
// `second` means there is none.
Ref call_method(PyObject* object, PyObject* name, PyObject* first, PyObject* second) noexcept {
  PyObject* args[] = {object, first, second};
  return Ref::steal(PyObject_VectorcallMethod(name, args, second ? 3 : 2, nullptr));
}

// "Basic " + base64("user:password"), each part percent-decoded first, as
// urllib's ProxyHandler makes it.
Ref basic_credentials(PyObject* urllib, const settings::ProxyUrl& url) noexcept {
  // Each step runs only if the one before gave a value, so the first error stays set and falls
  // through to the null return. For example, user "a%40b" and password "c" become "a@b:c", and the
  // result is "Basic YUBiOmM=". Unquoting comes before the join, so an escaped colon or "@"
  // reaches the proxy as the real character.
  const InstantAnswerTexts& s = instant_answer_texts();
  Ref parse = Ref::steal(PyObject_GetAttr(urllib, s.str_parse));
  Ref unquote = parse ? Ref::steal(PyObject_GetAttr(parse.get(), s.str_unquote)) : Ref();
  Ref user_written = unquote ? text_of(url.user) : Ref();
  Ref user = user_written ? Ref::steal(PyObject_CallOneArg(unquote.get(), user_written.get())) : Ref();
  Ref password_written = user ? text_of(url.password) : Ref();
  Ref password = password_written ? Ref::steal(PyObject_CallOneArg(unquote.get(), password_written.get())) : Ref();
  Ref pair = password ? Ref::steal(PyUnicode_FromFormat("%U:%U", user.get(), password.get())) : Ref();
  Ref bytes = pair ? Ref::steal(PyUnicode_AsUTF8String(pair.get())) : Ref();
  Ref base64 = bytes ? Ref::steal(PyImport_Import(s.str_base64)) : Ref();
  Ref encoder = base64 ? Ref::steal(PyObject_GetAttr(base64.get(), s.str_b64encode)) : Ref();
  Ref encoded = encoder ? Ref::steal(PyObject_CallOneArg(encoder.get(), bytes.get())) : Ref();
  // b64encode returns bytes, and joining them to the "Basic " text needs a str.
  Ref ascii = encoded ? Ref::steal(PyUnicode_FromEncodedObject(encoded.get(), "ascii", "strict")) : Ref();
  return ascii ? Ref::steal(PyUnicode_Concat(s.text_basic, ascii.get())) : Ref();
}

// The request goes to the proxy; with credentials, they go with it.
bool route_through(PyObject* request, PyObject* host_port, PyObject* scheme, PyObject* credentials) noexcept {
  const InstantAnswerTexts& s = instant_answer_texts();
  // Only success matters here; the returned None is dropped at once.
  if (!call_method(request, s.str_set_proxy, host_port, scheme)) return false;
  // None, not null, stands for no credentials. urllib leaves unredirected headers out of the
  // request it makes for a redirect, which is why every new request has to pass through here
  // again.
  return credentials == Py_None ||
         static_cast<bool>(call_method(request, s.str_add_unredirected_header, s.str_Proxy_authorization, credentials));
}

// redirect_request(req, fp, code, msg, headers, newurl) of the opener's
// redirect handler: the stock one's new request, sent through the proxy.
// `self` is (stock redirect_request, host_port, credentials or None); the
// stock method is bound to a handler of its own, so nothing refers back to
// the handler carrying this function.
PyObject* redirect_through_proxy(PyObject* self, PyObject* const* args, Py_ssize_t count) noexcept {
  // The stock method is already bound, so the arguments go on exactly as urllib gave them.
  Ref made = Ref::steal(PyObject_Vectorcall(PyTuple_GET_ITEM(self, 0), args, static_cast<size_t>(count), nullptr));
  // None is the handler's way of declining a redirect, and null carries its error; neither leaves
  // a request to route.
  if (!made || made.get() == Py_None) return made.release();
  // The scheme comes from the new request because a redirect can lead from https to http. For a
  // request that is not https, set_proxy stores the type it is given, so a fixed "https" would
  // change how that request is sent.
  Ref scheme = Ref::steal(PyObject_GetAttr(made.get(), instant_answer_texts().str_type));
  if (!scheme || !route_through(made.get(), PyTuple_GET_ITEM(self, 1), scheme.get(), PyTuple_GET_ITEM(self, 2)))
    return nullptr;
  return made.release();
}

// METH_FASTCALL functions are stored as PyCFunction; the cast goes through
// void(*)() as the host's own modules do, to say the type change is meant.
PyMethodDef kRedirectThroughProxy = {
    "redirect_request", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(redirect_through_proxy)),
    METH_FASTCALL, nullptr};

// Makes a handler whose own attribute redirect_request hides the class's method. A function found
// on an instance is not bound to it, so redirect_through_proxy gets only urllib's arguments, and
// its `self` is the tuple packed here. That tuple keeps the stock method, the host and port, and
// the credentials alive as long as the function.
Ref redirect_handler(PyObject* request_module, PyObject* host_port, PyObject* credentials) noexcept {
  const InstantAnswerTexts& s = instant_answer_texts();
  Ref handler_class = Ref::steal(PyObject_GetAttr(request_module, s.str_HTTPRedirectHandler));
  Ref handler = handler_class ? Ref::steal(PyObject_CallNoArgs(handler_class.get())) : Ref();
  Ref stock_handler = handler ? Ref::steal(PyObject_CallNoArgs(handler_class.get())) : Ref();
  Ref stock = stock_handler ? Ref::steal(PyObject_GetAttr(stock_handler.get(), s.str_redirect_request)) : Ref();
  Ref bound = stock ? Ref::steal(PyTuple_Pack(3, stock.get(), host_port, credentials)) : Ref();
  Ref function = bound ? Ref::steal(PyCFunction_New(&kRedirectThroughProxy, bound.get())) : Ref();
  if (!function || PyObject_SetAttr(handler.get(), s.str_redirect_request, function.get()) != 0) return {};
  return handler;
}

}  // namespace

bool proxy_can_carry_request(const char* proxy, char* message, size_t size) noexcept {
  settings::ProxyUrl url;
  // An unparsable URL also counts as carriable here; open_through_proxy then refuses it with
  // ValueError before anything is sent.
  if (proxy[0] == '\0' || !settings::parse_proxy_url(proxy, url)) return true;
  // Length alone tells "http" (4) from "https" (5), which relies on parse_proxy_url accepting no
  // other scheme of four letters.
  if (url.scheme.length == 4) return true;  // "http"
  std::snprintf(message, size,
                "ORBIVANE_SEARCH_PROXY is a %.*s:// proxy, and the Instant Answer request can go only through an "
                "http:// one (urllib speaks neither TLS to a proxy nor SOCKS); nothing was sent",
                static_cast<int>(url.scheme.length), url.scheme.start);
  return false;
}

// The order matters: the request is routed before the opener is built, and it is opened only once
// both have succeeded, so no failure on the way lets it go out directly.
Ref open_through_proxy(PyObject* urllib, PyObject* request, PyObject* timeout, const char* proxy) noexcept {
  const InstantAnswerTexts& s = instant_answer_texts();
  settings::ProxyUrl url;
  if (!settings::parse_proxy_url(proxy, url)) {  // read and checked with the settings; kept in case
    PyErr_SetString(PyExc_ValueError, "ORBIVANE_SEARCH_PROXY is not a proxy URL");
    return {};
  }
  Ref host_port = text_of(url.host_port);
  if (!host_port) return {};
  // None marks a URL without credentials and can be packed into the handler's tuple; null means
  // that making them failed.
  Ref credentials = url.has_credentials ? basic_credentials(urllib, url) : Ref::borrow(Py_None);
  if (!credentials) return {};
  // For an https request set_proxy keeps the type and remembers the API's host as the tunnel's
  // target.
  Ref scheme = Ref::steal(PyUnicode_FromString("https"));
  if (!scheme || !route_through(request, host_port.get(), scheme.get(), credentials.get())) return {};

  Ref request_module = Ref::steal(PyObject_GetAttr(urllib, s.str_request));
  if (!request_module) return {};
  Ref proxy_handler_class = Ref::steal(PyObject_GetAttr(request_module.get(), s.str_ProxyHandler));
  // The dictionary must be passed although it is empty: ProxyHandler without an argument reads the
  // proxies from the environment. build_opener also leaves out its default handler of a class when
  // it is given an instance of that class.
  Ref no_proxies = proxy_handler_class ? Ref::steal(PyDict_New()) : Ref();
  Ref environment_free =
      no_proxies ? Ref::steal(PyObject_CallOneArg(proxy_handler_class.get(), no_proxies.get())) : Ref();
  Ref redirects = environment_free ? redirect_handler(request_module.get(), host_port.get(), credentials.get()) : Ref();
  Ref build_opener = redirects ? Ref::steal(PyObject_GetAttr(request_module.get(), s.str_build_opener)) : Ref();
  // These are borrowed and may be null after a failure above; they are used only when build_opener
  // was found, which implies that both exist.
  PyObject* handlers[] = {environment_free.get(), redirects.get()};
  Ref opener = build_opener ? Ref::steal(PyObject_Vectorcall(build_opener.get(), handlers, 2, nullptr)) : Ref();
  if (!opener) return {};
  // The count of 2 covers the opener and the request; the timeout after them is a keyword value,
  // named by kw_timeout.
  PyObject* open_args[] = {opener.get(), request, timeout};
  return Ref::steal(PyObject_VectorcallMethod(s.str_open, open_args, 2, s.kw_timeout));
}

}  // namespace orbivane::search
