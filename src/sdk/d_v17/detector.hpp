// The generation-17 plate detector: shared declarations of its files.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "kanpr/py.hpp"

namespace kanpr::d_v17 {
namespace nb = nanobind;

// The module's globals (np, Image, ort, trt, cuda, HAS_TENSORRT, the utility
// functions and the provisioning getter), looked up on every use.
extern ModuleRef mod;

struct DetectorBase {
  nb::object session = nb::none();
  nb::object backend = nb::none();
  nb::object precision = nb::none();
  nb::object resolution = nb::none();
  std::int32_t input_height = 0;
  std::int32_t input_width = 0;
  float conf_thres = 0.0f;
  float iou_thres = 0.0f;
  nb::object model_data = nb::none();
  bool initialized = false;
  std::int32_t verbose = 0;
  virtual ~DetectorBase() = default;
};

struct CpuDetector : DetectorBase {};
struct CudaDetector : DetectorBase {};
struct DmlDetector : DetectorBase {};

struct TrtDetector : DetectorBase {
  nb::object engine = nb::none();
  nb::object context = nb::none();
  nb::object d_input = nb::none();
  nb::object d_output = nb::none();
  nb::object stream = nb::none();
  std::int64_t input_bytes = 0;          // capacity of d_input
  nb::object output_shape = nb::none();  // host output shape
  std::mutex run_lock;                   // one stream and one buffer pair: one call at a time
  ~TrtDetector() override;
};

constexpr const char* kTag = "[DETECTOR-V17] ";
constexpr const char* kColour = "92";
void print_detector(const std::string& message);

// Back-end names usable here, and the one to use for a request.
nb::list detect_available_backends();
std::string get_best_backend(nb::handle requested);  // text or None
nb::tuple parse_v17_model_string(const std::string& name);
std::string get_v17_model_filename(nb::handle resolution, const std::string& backend,
                                   nb::handle precision);

void register_base(nb::module_& m);
void register_onnx_backends(nb::module_& m);
void register_tensorrt_backend(nb::module_& m);
void register_factory(nb::module_& m);

// The shared constructor, run by every class's __init__ on a fresh object.
void construct(nb::handle self, DetectorBase& d, nb::handle resolution, nb::handle backend,
               nb::handle precision, float conf_thres, float iou_thres);

// Binds the constructor as __init__ for class T. The object is made ready
// before loading so the overridable steps can be called on it; a failed load
// then destroys it like any other object.
template <class T, class... Extra>
void bind_init(nb::class_<T, Extra...>& cls) {
  cls.def(
      "__init__",
      [](nb::pointer_and_handle<T> inst, nb::handle resolution, nb::handle backend,
         nb::handle precision, float conf_thres, float iou_thres) {
        new (inst.p) T();
        nb::inst_mark_ready(inst.h);
        construct(inst.h, *inst.p, resolution, backend, precision, conf_thres, iou_thres);
      },
      nb::arg("resolution").none(), nb::arg("backend").none() = "auto",
      nb::arg("precision").none() = "auto", nb::arg("conf_thres") = 0.25f,
      nb::arg("iou_thres") = 0.5f);
}

}  // namespace kanpr::d_v17
