// The local back-end class: construction, its own llama-server child (start,
// readiness wait, stop) and exit-time clean-up.
#include "backend.hpp"

#include "kanpr/pyfmt.hpp"
#include "kanpr/scope.hpp"

namespace kanpr::mmc_local {
using namespace nb::literals;
namespace {

constexpr const char* kNotFound = "llama-server not found: ";
constexpr const char* kExitedEarly = "llama-server exited early (code {})";
constexpr const char* kNotReady = "llama-server not ready within {}s";
constexpr const char* kPromptNotText = "instruction text must be str, not ";
constexpr const char* kLoopback = "127.0.0.1";
// Matches Python's own missing-attribute text. It is raised while port holds no object at all, as
// for a backend built with server_url.
constexpr const char* kNoPort = "'kt_anpr_mmc_local' object has no attribute 'port'";
// Seconds to wait after SIGTERM before sending SIGKILL, and then after SIGKILL. register_backend
// copies both to the module, and stop_child reads them from there.
constexpr double kTermWait = 15.0;
constexpr double kKillWait = 5.0;
// Each health probe may take up to 2 s, and probes are 0.5 s apart. Because the deadline is
// checked only before a probe, wait_ready can run about 2.5 s past its timeout.
constexpr double kProbeTimeout = 2.0;
constexpr double kProbeInterval = 0.5;

LocalBackend& fields(nb::handle self) { return nb::cast<LocalBackend&>(self); }

// Takes the same inputs as Python's float(), strings included. A failed conversion rethrows the
// Python error it leaves pending.
double to_double(nb::handle value) {
  nb::object f = nb::steal(PyNumber_Float(value.ptr()));
  if (!f.is_valid()) throw nb::python_error();
  return PyFloat_AS_DOUBLE(f.ptr());
}

// Signals the child's process group; when the group is gone or out of reach
// (or the platform has no groups), the child alone.
void signal_group(nb::handle proc, const char* sig, const char* fallback) {
  nb::object os = mod.attr("os");
  // Without os.killpg, as on Windows, only the single process gets the fallback method (terminate
  // or kill).
  if (!nb::hasattr(os, "killpg")) {
    proc.attr(fallback)();
    return;
  }
  try {
    os.attr("killpg")(proc.attr("pid"), mod.attr("signal").attr(sig));
  } catch (nb::python_error& e) {
    // A group that is already gone or not permitted falls back to signalling the process alone.
    // Any other error propagates.
    if (!e.matches(PyExc_ProcessLookupError) && !e.matches(PyExc_PermissionError)) throw;
    proc.attr(fallback)();
  }
}

// Clears proc on its normal paths, so a second close does nothing. A child it does not own, or no
// child, is only forgotten and never signalled.
void stop_child(LocalBackend& b) {
  nb::object proc = b.proc;
  if (proc.is_none() || !b.owns) {
    b.proc = nb::none();
    return;
  }
  // Only a child still running (poll gives None) is signalled. One that has already exited is just
  // dropped.
  if (proc.attr("poll")().is_none()) {
    signal_group(proc, "SIGTERM", "terminate");
    try {
      // If TimeoutExpired follows SIGTERM, SIGKILL is sent. If the wait after SIGKILL also times
      // out, that error propagates and proc stays set.
      proc.attr("wait")("timeout"_a = mod.attr("_TERM_WAIT"));
    } catch (nb::python_error& e) {
      if (!e.matches(mod.attr("subprocess").attr("TimeoutExpired"))) throw;
      signal_group(proc, "SIGKILL", "kill");
      proc.attr("wait")("timeout"_a = mod.attr("_KILL_WAIT"));
    }
  }
  b.proc = nb::none();
}

// Deciphers the module's _ENC text with a key from _kmix. A result that is not str raises
// TypeError naming its type.
nb::object build_prompt(nb::handle self) {
  nb::object lumen = mod.attr("kt_lumen")(self.attr("_kmix")());
  nb::object prompt = lumen.attr("decrypt_string")(mod.attr("_ENC"));
  if (!nb::isinstance<nb::str>(prompt)) {
    raise(PyExc_TypeError, kPromptNotText + std::string(Py_TYPE(prompt.ptr())->tp_name));
  }
  return prompt;
}

long long free_port() {
  nb::object socket = mod.attr("socket");
  nb::object s = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
  auto closer = closing(s);
  // Binding to port 0 lets the operating system pick an unused loopback port. The socket is closed
  // on return, so llama-server can bind that number.
  s.attr("bind")(nb::make_tuple(kLoopback, 0));
  return nb::cast<long long>(s.attr("getsockname")()[1]);
}

// True only for status 200. OSError, which covers URLError, HTTPError and socket time-outs, and
// http.client protocol errors mean not ready yet. Every other error propagates.
bool probe_ready(const nb::object& url) {
  try {
    nb::object resp = mod.attr("urllib_request").attr("urlopen")(url, "timeout"_a = kProbeTimeout);
    auto closer = closing(resp);
    return nb::cast<long long>(resp.attr("status")) == 200;
  } catch (nb::python_error& e) {
    // Not answering yet, an error status, a time-out: try again later.
    if (e.matches(PyExc_OSError) || e.matches(mod.attr("http_client").attr("HTTPException"))) {
      return false;
    }
    throw;
  }
}

// Each round does three things in order: check whether the child has exited, probe /health, then
// sleep 0.5 s. Time comes from time.time(), so timeout 180 sets the deadline 180 s after the first
// reading.
void wait_ready(nb::handle self, double timeout) {
  LocalBackend& b = fields(self);
  nb::object time = mod.attr("time");
  const double deadline = nb::cast<double>(time.attr("time")()) + timeout;
  nb::object url = nb::str((pyfmt::str(b.server_url) + "/health").c_str());
  while (nb::cast<double>(time.attr("time")()) < deadline) {
    // proc is None when no child was started here, and then the probe alone decides.
    if (!b.proc.is_none()) {
      nb::object code = b.proc.attr("poll")();
      if (!code.is_none()) {
        // No close is needed here, because the child has already exited. A later stop_child sees
        // poll return its code and only drops it.
        raise(PyExc_RuntimeError, pyfmt::fill(kExitedEarly, code).c_str());
      }
    }
    if (probe_ready(url)) return;
    time.attr("sleep")(kProbeInterval);
  }
  // Stops the child through the close attribute before raising, so the message carries the timeout
  // while no server is left running.
  self.attr("close")();
  raise(PyExc_TimeoutError, pyfmt::fill(kNotReady, nb::float_(timeout)).c_str());
}

void spawn(nb::handle self, nb::handle server_bin, nb::handle llm, nb::handle mmproj, long long ngl,
           long long ctx, nb::handle host, long long port, double timeout) {
  nb::object os = mod.attr("os");
  // The binary must exist as a path or be found on PATH by shutil.which. Otherwise
  // FileNotFoundError names it.
  if (!truthy(os.attr("path").attr("exists")(server_bin)) &&
      mod.attr("shutil").attr("which")(server_bin).is_none()) {
    raise(PyExc_FileNotFoundError, kNotFound + pyfmt::str(server_bin));
  }
  nb::list cmd;
  cmd.append(server_bin);
  // The numbers -ngl, -c and --port are passed as decimal strings. "--parallel 1" gives the server
  // a single request slot.
  for (nb::handle item :
       nb::make_tuple("-m", nb::str(llm), "--mmproj", nb::str(mmproj), "-ngl", std::to_string(ngl),
                      "-c", std::to_string(ctx), "--host", nb::str(host), "--port",
                      std::to_string(port), "--parallel", "1")) {
    cmd.append(item);
  }
  nb::object subprocess = mod.attr("subprocess");
  // Output is discarded. start_new_session makes the child lead its own process group, so
  // signal_group can reach everything it starts.
  fields(self).proc = subprocess.attr("Popen")(cmd, "stdout"_a = subprocess.attr("DEVNULL"),
                                               "stderr"_a = subprocess.attr("DEVNULL"),
                                               "start_new_session"_a = true);
  // proc is stored before the wait, so after a failed start close and the destructor still find
  // the child and stop it.
  self.attr("_wait_ready")(timeout);
}

void close(nb::handle self) { stop_child(fields(self)); }

void construct(nb::handle self, LocalBackend& b, nb::handle model_path, nb::handle mmproj_path,
               nb::handle server_url, nb::handle server_bin, nb::handle n_gpu_layers,
               nb::handle ctx, nb::handle host, nb::handle port, nb::handle startup_timeout,
               nb::handle mmc_expand, nb::handle target_long, nb::handle max_new_tokens,
               nb::handle jpeg_quality, nb::handle sha256_llm, nb::handle sha256_mmproj,
               nb::handle hf_endpoint, nb::handle allow_download) {
  b.proc = nb::none();
  // Ownership depends on server_url alone. None means start and stop a child here; any other value
  // means use that server and never stop it.
  b.owns = server_url.is_none();
  b.prompt = self.attr("_build_prompt")();
  // mmc_expand is kept in tenths as an integer, so the default 12.0 becomes 120.
  b.expand10 = to_int(pyfmt::round(nb::float_(to_double(mmc_expand) * 10.0)));
  b.target_long = to_int(target_long);
  b.max_tok = to_int(max_new_tokens);
  b.jpeg_q = to_int(jpeg_quality);
  if (!b.owns) {
    // The trailing slash is removed so that paths such as "/health" can be appended. port is never
    // assigned on this path.
    b.server_url = server_url.attr("rstrip")("/");
  } else {
    // A None allow_download counts as false.
    const bool allow = !allow_download.is_none() && truthy(allow_download);
    nb::object llm = given(model_path)
                         ? nb::borrow(model_path)
                         : resolve_file(mod.attr("_LLM_FILE"), sha256_llm, hf_endpoint, allow);
    nb::object mmproj = given(mmproj_path) ? nb::borrow(mmproj_path)
                                           : resolve_file(mod.attr("_MMPROJ_FILE"), sha256_mmproj,
                                                          hf_endpoint, allow);
    const bool pick = port.is_none() || port.equal(nb::int_(0));
    const long long chosen = pick ? to_int(self.attr("_free_port")()) : to_int(port);
    b.port = nb::int_(chosen);
    b.server_url = nb::str(("http://" + pyfmt::str(host) + ":" + std::to_string(chosen)).c_str());
    nb::object exe = mod.attr("_find_server_bin")(server_bin);
    self.attr("_spawn")(exe, llm, mmproj, to_int(n_gpu_layers), to_int(ctx), host, chosen,
                        to_double(startup_timeout));
  }
  // The object joins the set that the exit hook walks only after construction succeeds. A failed
  // start is stopped when the object is released.
  mod.attr("_live").attr("add")(self);
}

void close_live() {
  // The weak set is copied into a list first, so members that vanish while closing cannot change
  // what is being iterated. An ordinary error from one close does not skip the others.
  nb::list alive = nb::list(mod.attr("_live"));
  for (nb::handle obj : alive) {
    try {
      obj.attr("close")();
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e)) throw;
    }
  }
}

nb::object port_of(LocalBackend& b) {
  // port holds no object until construct picks one or the setter stores one.
  if (!b.port.is_valid()) raise(PyExc_AttributeError, kNoPort);
  return b.port;
}

}  // namespace

// Follows Python's int(): 99.9 gives 99, a string of digits is parsed, and a value outside long
// long raises OverflowError.
long long to_int(nb::handle value) {
  nb::object i = nb::steal(PyNumber_Long(value.ptr()));
  if (!i.is_valid()) throw nb::python_error();
  const long long n = PyLong_AsLongLong(i.ptr());
  if (n == -1 && PyErr_Occurred()) throw nb::python_error();
  return n;
}

LocalBackend::~LocalBackend() {
  // Nothing to do when proc was never set or has already been cleared.
  if (!proc.is_valid() || proc.is_none()) return;
  PyObject *type, *value, *trace;
  // Any pending Python error is saved and restored around stop_child, and everything stop_child
  // throws is swallowed. A destructor must not throw or replace the error that led to the release.
  PyErr_Fetch(&type, &value, &trace);
  try {
    stop_child(*this);
  } catch (...) {
  }
  PyErr_Restore(type, value, trace);
}

constexpr const char* kBackendDoc = R"(The on-device make/model/colour back-end: a vision-language
model served by llama.cpp's llama-server on this machine.

Without ``server_url`` it starts its own llama-server on a free loopback port
with the model files of the local store (fetched first when they are missing
and ``allow_download`` is true) or those given by ``model_path`` and
``mmproj_path``, and stops it on ``close()`` or at the end of a ``with`` block.
With ``server_url`` it uses the server running there and never stops it.

Pass it as the last argument of a pipeline entry point, for example
``kestrova_anpr_from_image_file(detector, recogniser, path, backend)``: each
plate then gets "mmc_make", "mmc_model", "mmc_color", "mmc_type", "mmc_plate",
"mmc_plate_nation" and "mmc_vehicle_side", each with its "_conf", and a failure
ends up in the result's "mmc_error" instead of being raised.

Raises FileNotFoundError when no llama-server program is found, RuntimeError
when it exits early, TimeoutError when it is not ready within
``startup_timeout`` seconds, and the errors of fetching the model files.)";
constexpr const char* kInitSignature =
    "def __init__(self, model_path: str | None = None, mmproj_path: str | None = None, "
    "server_url: str | None = None, server_bin: str | None = None, n_gpu_layers: int = 99, "
    "ctx: int = 4096, host: str = '127.0.0.1', port: int | None = None, "
    "startup_timeout: float = 180.0, mmc_expand: float = 12.0, target_long: int = 1280, "
    "max_new_tokens: int = 160, jpeg_quality: int = 90, sha256_llm: str | None = None, "
    "sha256_mmproj: str | None = None, hf_endpoint: str | None = None, "
    "allow_download: bool = True) -> None";

void register_backend(nb::module_& m) {
  m.attr("_TERM_WAIT") = kTermWait;
  m.attr("_KILL_WAIT") = kKillWait;
  // _live holds the backends weakly, so the exit hook keeps none of them alive. A closed member
  // may stay in it, because a second close does nothing.
  m.attr("_live") = mod.attr("weakref").attr("WeakSet")();
  m.def("_close_live", &close_live);
  // At interpreter exit, _close_live stops the children of every backend still alive.
  mod.attr("atexit").attr("register")(m.attr("_close_live"));
  register_prompt(m);

  // is_weak_referenceable lets instances join the WeakSet _live.
  BackendClass cls(m, "kt_anpr_mmc_local", nb::is_weak_referenceable(), kBackendDoc);
  cls.def(
      "__init__",
      [](nb::pointer_and_handle<LocalBackend> inst, nb::handle model_path, nb::handle mmproj_path,
         nb::handle server_url, nb::handle server_bin, nb::handle n_gpu_layers, nb::handle ctx,
         nb::handle host, nb::handle port, nb::handle startup_timeout, nb::handle mmc_expand,
         nb::handle target_long, nb::handle max_new_tokens, nb::handle jpeg_quality,
         nb::handle sha256_llm, nb::handle sha256_mmproj, nb::handle hf_endpoint,
         nb::handle allow_download) {
        // Builds the C++ fields in the storage nanobind has reserved, before construct fills them.
        new (inst.p) LocalBackend();
        // Ready before the overridable steps run on it; a failed construction
        // then releases it like any object, which stops a started child.
        nb::inst_mark_ready(inst.h);
        construct(inst.h, *inst.p, model_path, mmproj_path, server_url, server_bin, n_gpu_layers,
                  ctx, host, port, startup_timeout, mmc_expand, target_long, max_new_tokens,
                  jpeg_quality, sha256_llm, sha256_mmproj, hf_endpoint, allow_download);
      },
      nb::sig(kInitSignature), "model_path"_a.none() = nb::none(),
      "mmproj_path"_a.none() = nb::none(), "server_url"_a.none() = nb::none(),
      "server_bin"_a.none() = nb::none(), "n_gpu_layers"_a.none() = 99, "ctx"_a.none() = 4096,
      "host"_a.none() = kLoopback, "port"_a.none() = nb::none(), "startup_timeout"_a.none() = 180.0,
      "mmc_expand"_a.none() = 12.0, "target_long"_a.none() = 1280, "max_new_tokens"_a.none() = 160,
      "jpeg_quality"_a.none() = 90, "sha256_llm"_a.none() = nb::none(),
      "sha256_mmproj"_a.none() = nb::none(), "hf_endpoint"_a.none() = nb::none(),
      "allow_download"_a.none() = true);
  cls.def("close", &close)
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__exit__",
           [](nb::handle self, nb::args) {
             // Stops the child through the close attribute. Returning False lets an exception from
             // the with block propagate.
             self.attr("close")();
             return false;
           })
      .def("_build_prompt", &build_prompt)
      .def_static("_kmix", &kmix)
      .def_static("_free_port", &free_port)
      .def("_spawn", &spawn, "server_bin"_a.none(), "llm"_a.none(), "mmproj"_a.none(), "ngl"_a,
           "ctx"_a, "host"_a.none(), "port"_a, "timeout"_a)
      .def("_wait_ready", &wait_ready, "timeout"_a)
      .def_rw("_proc", &LocalBackend::proc)
      .def_rw("_owns", &LocalBackend::owns)
      .def_rw("_prompt", &LocalBackend::prompt)
      .def_rw("_expand10", &LocalBackend::expand10)
      .def_rw("_target_long", &LocalBackend::target_long)
      .def_rw("_max_tok", &LocalBackend::max_tok)
      .def_rw("_jpeg_q", &LocalBackend::jpeg_q)
      .def_prop_rw("port", &port_of,
                   [](LocalBackend& b, nb::object value) { b.port = std::move(value); })
      .def_rw("server_url", &LocalBackend::server_url);
  register_enrich(cls);
}

}  // namespace kanpr::mmc_local
