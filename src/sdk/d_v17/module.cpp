// Plate detector of model generation 17.
#include <nanobind/nanobind.h>

#include "detector.hpp"
#include "kanpr/engine.hpp"

namespace kanpr::d_v17 {
// The module reference that every file of this detector uses to reach the module's globals.
// NB_MODULE binds it to the module.
ModuleRef mod;

namespace {
// Optional GPU modules: any failure to import them only turns TensorRT off.
void import_tensorrt(nb::module_& m) {
  // These defaults are set first, so a failed import leaves TensorRT marked off and the three
  // names as None. ContextScope and initialize_backend read those names.
  m.attr("HAS_TENSORRT") = false;
  m.attr("trt") = nb::none();
  m.attr("cuda") = nb::none();
  m.attr("cuda_autoinit") = nb::none();
  try {
    nb::object trt = kanpr::import("tensorrt");
    nb::object cuda = kanpr::import("pycuda.driver");
    // Importing pycuda.autoinit initialises CUDA and creates the device context that later calls
    // push.
    nb::object autoinit = kanpr::import("pycuda.autoinit");
    m.attr("trt") = trt;
    m.attr("cuda") = cuda;
    m.attr("cuda_autoinit") = autoinit;
    // The flag is set only after all three imports succeed.
    m.attr("HAS_TENSORRT") = true;
  } catch (nb::python_error& e) {
    // Only ordinary import problems are swallowed. Other exceptions fail the module import.
    if (!is_ordinary_error(e)) throw;
  }
}
}  // namespace
}  // namespace kanpr::d_v17

static constexpr const char* kModuleDoc = R"(The plate detector of model generation 17.

kt_anpr_detector_v17 builds a detector on the best or the chosen back-end
(CPU, CUDA, DirectML through ONNX Runtime, or a TensorRT engine); its
``detector(image)`` finds the plate boxes in a blue-green-red image array.
kt_anpr_detector_v17_base is the common class; the _cpu, _cuda, _dml and
_trt classes are its back-ends.)";

// mod is bound before the helpers it looks up are placed in the module. The base class is
// registered before the CPU, CUDA, DirectML and TensorRT classes derive from it.
NB_MODULE(kestrova_anpr_d_v17, m) {
  m.doc() = kModuleDoc;
  using namespace kanpr::d_v17;
  mod.bind(m);
  kanpr::engine::bind_engine_imports(
      m, "download_anpr_detector_v17_model",
      {"nms", "compute_iou", "prepare_gpu_runtime", "session_backend", "normalize_backend",
       "backend_unavailable"});
  import_tensorrt(m);
  register_base(m);
  register_onnx_backends(m);
  register_tensorrt_backend(m);
  register_factory(m);
}
