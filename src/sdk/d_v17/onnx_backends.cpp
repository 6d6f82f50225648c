// The ONNX Runtime back-ends: CPU, and CUDA and DirectML with the CPU behind them.
#include "detector.hpp"
#include "kanpr/engine.hpp"

namespace kanpr::d_v17 {
namespace {
constexpr const char* kSessionBackendType = "session_backend must answer str or None";
constexpr const char* kRunAnswerNotArray = "the first answer of the inference run must be an array";

// Builds an ONNX Runtime session from the in-memory model bytes, with providers in priority order.
// For a GPU name, session_backend reports which backend the session really uses. That answer
// replaces d.backend, so active_backend can show the fallback.
void start_session(nb::handle self, std::initializer_list<const char*> providers,
                   const char* gpu_name, bool prepare_gpu) {
  DetectorBase& d = nb::cast<DetectorBase&>(self);
  nb::list list;
  for (const char* p : providers) list.append(p);
  if (prepare_gpu) mod.attr("prepare_gpu_runtime")();
  d.session = kanpr::engine::make_session(mod.attr("ort"), d.model_data, list);
  if (gpu_name) {
    nb::object used = mod.attr("session_backend")(d.session, gpu_name);
    if (!used.is_none() && !nb::isinstance<nb::str>(used)) {
      kanpr::raise(PyExc_TypeError, kSessionBackendType);
    }
    d.backend = used;
  }
}

// Runs the session and passes the first output on to _postprocess. Only a numpy array is accepted.
nb::object run(nb::handle self, nb::handle tensor) {
  DetectorBase& d = nb::cast<DetectorBase&>(self);
  nb::object output = kanpr::engine::run_first_output(d.session, tensor);
  if (!nb::isinstance(output, mod.attr("np").attr("ndarray"))) {
    kanpr::raise(PyExc_TypeError, kRunAnswerNotArray);
  }
  return output;
}

// Registers class T under DetectorBase with its own __init__ and the given backend start-up. All
// of these classes share the same inference step.
template <class T>
void bind(nb::module_& m, const char* name, void (*init)(nb::handle)) {
  nb::class_<T, DetectorBase> cls(m, name);
  bind_init(cls);
  cls.def("_initialize_backend", init).def("_run_inference", &run, nb::arg("input_tensor").none());
}
}  // namespace

void register_onnx_backends(nb::module_& m) {
  // CPU only. No GPU name is passed, so the backend chosen at construction stays.
  bind<CpuDetector>(m, "kt_anpr_detector_v17_cpu", [](nb::handle self) {
    start_session(self, {"CPUExecutionProvider"}, nullptr, false);
  });
  // The CUDA provider is backed by the CPU provider, and the GPU runtime is prepared before the
  // session is made.
  bind<CudaDetector>(m, "kt_anpr_detector_v17_cuda", [](nb::handle self) {
    start_session(self, {"CUDAExecutionProvider", "CPUExecutionProvider"}, "cuda", true);
  });
  // The DirectML provider is backed by the CPU provider, and no runtime preparation step is
  // needed.
  bind<DmlDetector>(m, "kt_anpr_detector_v17_dml", [](nb::handle self) {
    start_session(self, {"DmlExecutionProvider", "CPUExecutionProvider"}, "dml", false);
  });
}

}  // namespace kanpr::d_v17
