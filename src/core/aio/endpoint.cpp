// Endpoint objects: C++ callables that web frameworks introspect like Python
// functions (signature, name, docstring, coroutine-function marks).
#include "kanpr/aio.hpp"
#include "kanpr/py.hpp"

namespace kanpr::aio {
namespace {

constexpr const char* kAsgiArguments = "an ASGI application takes (scope, receive, send)";

// Either a body taking any arguments, or an ASGI application's function.
struct Endpoint {
  // When asgi is set, call() takes the ASGI path and body is ignored.
  Body body;
  AsgiFn asgi;

  nb::object call(nb::args args, nb::kwargs kwargs) {
    if (!asgi) return body(std::move(args), std::move(kwargs));
    // Exactly three positional arguments and no keywords are accepted. For example, app(scope,
    // receive) raises TypeError.
    if (nb::len(args) != 3 || nb::len(kwargs) != 0) raise(PyExc_TypeError, kAsgiArguments);
    return asgi(args[0], args[1], args[2]);
  }
  void refs(gc::Refs& r) {
    r(body);
    r(asgi);
  }
};

nb::handle endpoint_type() {
  nb::handle t = nb::type<Endpoint>();
  if (t.is_valid()) return t;
  // dynamic_attr lets make_endpoint set __name__, __doc__ and __signature__ on each instance.
  nb::class_<Endpoint>(detail::types_scope(), "Endpoint", nb::dynamic_attr(),
                       nb::type_slots(gc::slots<Endpoint>()))
      .def("__call__", &Endpoint::call)
      // Returning itself from __get__ keeps it unbound as a class attribute
      // and makes inspect.isroutine() true, as for a builtin function.
      .def(
          "__get__", [](nb::handle self, nb::handle, nb::handle) { return nb::borrow(self); },
          nb::arg("instance").none(), nb::arg("owner").none() = nb::none());
  return nb::type<Endpoint>();
}

nb::object build_signature(const std::vector<Param>& params) {
  nb::object inspect = import("inspect");
  nb::object parameter = inspect.attr("Parameter");
  nb::object empty = parameter.attr("empty");
  nb::list items;
  // Frameworks pass every argument by keyword, so a parameter without a
  // default may follow defaulted ones: it is then keyword-only.
  bool keyword_only = false, seen_default = false;
  for (const Param& p : params) {
    // Once true, keyword_only stays true for every later parameter. Example: a, b=1, c, d=2 gives
    // a and b positional-or-keyword, and c and d keyword-only.
    keyword_only = keyword_only || p.keyword_only || (seen_default && !p.default_value.is_valid());
    seen_default = seen_default || p.default_value.is_valid();
    nb::object kind = parameter.attr(keyword_only ? "KEYWORD_ONLY" : "POSITIONAL_OR_KEYWORD");
    nb::dict kw;
    // A missing default or annotation becomes Parameter.empty, so the signature shows none.
    kw["default"] = p.default_value.is_valid() ? p.default_value : empty;
    kw["annotation"] = p.annotation.is_valid() ? p.annotation : empty;
    items.append(parameter(p.name, kind, **kw));
  }
  return inspect.attr("Signature")(items);
}

// 3.12 reads inspect's marker; 3.11 (and asyncio.iscoroutinefunction on
// 3.12) reads asyncio's `_is_coroutine` attribute. Both are set.
void mark_coroutine_function(nb::handle fn) {
  nb::object inspect = import("inspect");
  // Each marker is set only when this Python's module offers it.
  if (nb::hasattr(inspect, "markcoroutinefunction")) inspect.attr("markcoroutinefunction")(fn);
  nb::object coroutines = import("asyncio.coroutines");
  if (nb::hasattr(coroutines, "_is_coroutine"))
    nb::setattr(fn, "_is_coroutine", coroutines.attr("_is_coroutine"));
}

nb::object make_endpoint(const EndpointSpec& spec, Endpoint&& e) {
  nb::handle t = endpoint_type();
  nb::object obj = nb::inst_alloc(t);
  new (nb::inst_ptr<Endpoint>(obj)) Endpoint(std::move(e));
  nb::inst_mark_ready(obj);
  // Attributes are set after the instance is ready, because setattr needs a live object.
  nb::setattr(obj, "__name__", nb::str(spec.name.c_str()));
  nb::setattr(obj, "__qualname__",
              nb::str((spec.qualname.empty() ? spec.name : spec.qualname).c_str()));
  nb::setattr(obj, "__doc__",
              spec.doc.empty() ? nb::none() : nb::object(nb::str(spec.doc.c_str())));
  if (!spec.module.empty()) nb::setattr(obj, "__module__", nb::str(spec.module.c_str()));
  nb::setattr(obj, "__signature__", build_signature(spec.params));
  if (spec.is_async) mark_coroutine_function(obj);
  return obj;
}

}  // namespace

nb::object endpoint(const EndpointSpec& spec, Body body) {
  Endpoint e;
  e.body = std::move(body);
  return make_endpoint(spec, std::move(e));
}

// Looks at the positional slot first, then the keyword. Example: index 1 with one positional
// argument reads kwargs[name], and raises TypeError when absent.
nb::object argument(const nb::args& args, const nb::kwargs& kwargs, size_t index,
                    const char* name) {
  if (index < args.size()) return args[index];
  if (kwargs.contains(name)) return kwargs[name];
  raise(PyExc_TypeError, std::string("missing required argument: '") + name + "'");
}

nb::object asgi_app(const std::string& name, const std::string& module, AsgiFn fn) {
  EndpointSpec spec;
  spec.name = name;
  spec.module = module;
  // None of the three parameters has a default, so all are positional-or-keyword.
  for (const char* arg : {"scope", "receive", "send"}) {
    Param p;
    p.name = arg;
    spec.params.push_back(std::move(p));
  }
  Endpoint e;
  e.asgi = std::move(fn);
  nb::object app = make_endpoint(spec, std::move(e));
  // The app is an Endpoint, so mark_asgi3 sets __call__ to the app itself.
  mark_asgi3(app);
  return app;
}

void mark_asgi3(nb::handle app) {
  nb::object call;
  // An Endpoint is already marked, so it is reused. Any other object gets a new ASGI endpoint
  // named "__call__", in its type's module, that forwards to app(scope, receive, send).
  if (Py_TYPE(app.ptr()) == (PyTypeObject*)endpoint_type().ptr()) {
    call = nb::borrow(app);  // already a marked coroutine function
  } else {
    nb::handle type = (PyObject*)Py_TYPE(app.ptr());
    call = asgi_app("__call__", nb::cast<std::string>(type.attr("__module__")),
                    hold([](nb::handle self, nb::object scope, nb::object receive,
                            nb::object send) { return self(scope, receive, send); },
                         app));
  }
  nb::setattr(app, "__call__", call);
}

}  // namespace kanpr::aio
