// The TensorRT back-end: a serialised engine run on the detector's own device
// buffers and stream. Buffers are sized from the engine's tensor shapes, and
// calls are serialised because one stream and one buffer pair serve them all.
#include <algorithm>

#include "detector.hpp"
#include "kanpr/engine.hpp"

namespace kanpr::d_v17 {
namespace {
constexpr const char* kNoTensorRt = "TensorRT not available";
constexpr const char* kNoEngine = "Failed to deserialize TensorRT engine";
constexpr const char* kNoApi = "Failed to execute TensorRT inference - no compatible API found";
constexpr const char* kInputTooBig = "input tensor larger than the engine's input buffer";
constexpr std::int64_t kFloatBytes = 4;

bool is_attribute_or_type_error(const nb::python_error& e) {
  return e.matches(PyExc_AttributeError) || e.matches(PyExc_TypeError);
}

// Bytes of a tensor shape of 32-bit floats, or -1 when a dimension is dynamic.
std::int64_t shape_bytes(nb::handle shape) {
  std::int64_t n = kFloatBytes;
  for (nb::handle dim : shape) {
    const auto v = nb::cast<std::int64_t>(dim);
    if (v < 0) return -1;
    n *= v;
  }
  return n;
}

// The current thread may not be the one that made the device context: make
// it current for the length of one call.
struct ContextScope {
  nb::object ctx;
  ContextScope() {
    nb::object autoinit = mod.attr("cuda_autoinit");
    if (!autoinit.is_none() && nb::hasattr(autoinit, "context")) ctx = autoinit.attr("context");
    if (ctx.is_valid() && !ctx.is_none()) ctx.attr("push")();
  }
  ~ContextScope() {
    if (!ctx.is_valid() || ctx.is_none()) return;
    try {
      ctx.attr("pop")();
    } catch (nb::python_error&) {
    }
  }
};

void initialize_backend(nb::handle self) {
  TrtDetector& d = nb::cast<TrtDetector&>(self);
  if (!nb::cast<bool>(mod.attr("HAS_TENSORRT"))) {
    kanpr::raise(PyExc_RuntimeError, kNoTensorRt);
  }
  // The engine, buffers and stream all live in the device context; a reload
  // may run on a thread where it is not current.
  ContextScope scope;
  nb::object trt = mod.attr("trt"), cuda = mod.attr("cuda");
  nb::object logger = trt.attr("Logger")(trt.attr("Logger").attr("WARNING"));
  nb::object runtime = trt.attr("Runtime")(logger);
  d.engine = runtime.attr("deserialize_cuda_engine")(d.model_data);
  if (d.engine.is_none()) kanpr::raise(PyExc_RuntimeError, kNoEngine);
  d.context = d.engine.attr("create_execution_context")();

  // Sizes from the engine's I/O tensors; the documented 1 x 3 x H x W input
  // and 1 x 50 x 5 output when the engine cannot tell.
  std::int64_t in_bytes =
      static_cast<std::int64_t>(d.input_height) * d.input_width * 3 * kFloatBytes;
  std::int64_t out_bytes = -1;
  nb::object out_shape = nb::make_tuple(1, 50, 5);
  try {
    const auto count = nb::cast<int>(d.engine.attr("num_io_tensors"));
    nb::object input_mode = trt.attr("TensorIOMode").attr("INPUT");
    std::int64_t engine_in = -1;
    for (int i = 0; i < count; ++i) {
      nb::object name = d.engine.attr("get_tensor_name")(i);
      nb::object shape = d.engine.attr("get_tensor_shape")(name);
      const std::int64_t bytes = shape_bytes(shape);
      if (d.engine.attr("get_tensor_mode")(name).equal(input_mode)) {
        engine_in = std::max(engine_in, bytes);
      } else if (bytes > out_bytes) {
        if (out_bytes < 0) out_shape = nb::tuple(nb::list(shape));
        out_bytes = bytes;
      }
    }
    if (engine_in > 0) in_bytes = engine_in;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  if (out_bytes <= 0) {
    out_shape = nb::make_tuple(1, 50, 5);
    out_bytes = 50 * 5 * kFloatBytes;
  }
  d.d_input = cuda.attr("mem_alloc")(in_bytes);
  d.input_bytes = in_bytes;
  d.d_output = cuda.attr("mem_alloc")(out_bytes);
  d.output_shape = out_shape;
  d.stream = cuda.attr("Stream")();
  try {
    const auto count = nb::cast<int>(d.engine.attr("num_io_tensors"));
    nb::object input_mode = trt.attr("TensorIOMode").attr("INPUT");
    for (int i = 0; i < count; ++i) {
      nb::object name = d.engine.attr("get_tensor_name")(i);
      const bool is_input = d.engine.attr("get_tensor_mode")(name).equal(input_mode);
      nb::object addr = nb::int_(is_input ? d.d_input : d.d_output);
      d.context.attr("set_tensor_address")(name, addr);
    }
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
}

nb::object run_inference(nb::handle self, nb::handle input) {
  TrtDetector& d = nb::cast<TrtDetector&>(self);
  std::unique_lock<std::mutex> lock(d.run_lock, std::defer_lock);
  {
    nb::gil_scoped_release unlocked;  // never wait for the lock while holding the GIL
    lock.lock();
  }
  nb::object np = mod.attr("np"), cuda = mod.attr("cuda");
  nb::object tensor = np.attr("ascontiguousarray")(input);
  if (nb::cast<std::int64_t>(tensor.attr("nbytes")) > d.input_bytes) {
    kanpr::raise(PyExc_ValueError, kInputTooBig);
  }
  nb::object host = np.attr("empty")(d.output_shape, "float32");
  ContextScope scope;
  cuda.attr("memcpy_htod_async")(d.d_input, tensor, d.stream);
  nb::object handle = d.stream.attr("handle");
  nb::list bindings;
  bindings.append(nb::int_(d.d_input));
  bindings.append(nb::int_(d.d_output));
  bool done = false;
  try {
    d.context.attr("execute_async_v3")(handle);
    done = true;
  } catch (nb::python_error& e) {
    if (!is_attribute_or_type_error(e)) throw;
  }
  if (!done) {
    try {
      d.context.attr("execute_async_v2")(nb::arg("bindings") = bindings,
                                         nb::arg("stream_handle") = handle);
      done = true;
    } catch (nb::python_error& e) {
      if (!is_attribute_or_type_error(e)) throw;
    }
  }
  if (!done) {
    try {
      d.context.attr("execute_async")(nb::arg("batch_size") = 1, nb::arg("bindings") = bindings,
                                      nb::arg("stream_handle") = handle);
      done = true;
    } catch (nb::python_error& e) {
      if (!is_attribute_or_type_error(e)) throw;
    }
  }
  if (!done) kanpr::raise(PyExc_RuntimeError, kNoApi);
  cuda.attr("memcpy_dtoh_async")(host, d.d_output, d.stream);
  d.stream.attr("synchronize")();
  return host;
}
}  // namespace

TrtDetector::~TrtDetector() {
  // A failed construction destroys the object while its error is pending:
  // keep that error through the Python calls below.
  nb::error_scope keep_pending_error;
  try {
    if (!stream.is_none()) stream.attr("synchronize")();
    if (!d_input.is_none()) d_input.attr("free")();
    if (!d_output.is_none()) d_output.attr("free")();
  } catch (...) {
    // Release problems are not reported: the detector is going away.
  }
  stream = nb::none();
  d_output = nb::none();
  d_input = nb::none();
  context = nb::none();  // before the engine it was made from
  engine = nb::none();
}

void register_tensorrt_backend(nb::module_& m) {
  nb::class_<TrtDetector, DetectorBase> cls(m, "kt_anpr_detector_v17_trt");
  bind_init(cls);
  cls.def("_initialize_backend", &initialize_backend)
      .def("_run_inference", &run_inference, nb::arg("input_tensor").none());
}

}  // namespace kanpr::d_v17
