// The generation-17 plate-text recogniser: shared declarations of its files.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

#include "kanpr/py.hpp"

namespace kanpr::r_v17 {
namespace nb = nanobind;

// The module's globals (np, Image, ort, the utility functions, the
// provisioning getter, REGION_MAPPING), looked up on every use.
extern ModuleRef mod;

struct RecogniserBase {
  nb::object session = nb::none();
  nb::object model_name = nb::none();
  nb::object region = nb::none();
  nb::object backend = nb::none();
  nb::object config = nb::none();
  nb::object vocab = nb::none();
  nb::object national_mappings = nb::none();
  nb::object allowed_indices = nb::none();
  nb::object mean = nb::none();
  nb::object std = nb::none();
  nb::object input_size = nb::none();
  std::int32_t max_seq_length = 0;
  std::int32_t skip_index_1 = 0;
  std::int32_t skip_index_2 = 0;
  std::int32_t skip_index_3 = 0;
  std::int32_t end_index = 0;
  nb::object model_data = nb::none();
  bool initialized = false;
  std::int32_t verbose = 0;
};

constexpr const char* kNotInitialized = "Not initialized";
void print_ocr_v17(const std::string& message);

// The class with construction, loading and region selection; prediction adds
// its operations to it.
nb::class_<RecogniserBase> register_recogniser(nb::module_& m);
void register_prediction(nb::class_<RecogniserBase>& cls);
void register_national_mappings(nb::module_& m);

}  // namespace kanpr::r_v17
