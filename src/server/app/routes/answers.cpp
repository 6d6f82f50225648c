// The answer records of the recognition routes: a processing result turned
// into an ANPRResponse, and the failure record.
#include "kanpr/pyfmt.hpp"
#include "routes.hpp"

namespace kanpr::server_app {
namespace {

// The vehicle fields of DetectionResult, copied from the plate's mmc_ entries. A key the plate
// lacks becomes None.
constexpr const char* kVehicleKeys[] = {
    "mmc_make",         "mmc_make_conf",        "mmc_model",        "mmc_model_conf",
    "mmc_color",        "mmc_color_conf",       "mmc_type",         "mmc_type_conf",
    "mmc_plate",        "mmc_plate_conf",       "mmc_plate_nation", "mmc_plate_nation_conf",
    "mmc_vehicle_side", "mmc_vehicle_side_conf"};
// Usage fields are taken from the result as given, None when absent.
constexpr const char* kUsageKeys[] = {"mmc_model_sec",   "mmc_request_sec", "mmc_daily_limit",
                                      "mmc_calls_today", "mmc_request_id",  "mmc_error"};
// Timing fields, rounded to three decimals (0.123456 becomes 0.123).
constexpr const char* kTimings[] = {"processing_sec", "detector_sec", "ocr_sec"};

nb::object now_iso() { return mod.attr("datetime").attr("now")().attr("isoformat")(); }

nb::object get_or_none(nb::handle map, const char* key) { return map.attr("get")(key); }

// Only string keys starting with mmc_ are gathered, then looked up by the fixed vehicle key list,
// so any other mmc_ key is dropped.
nb::object plate_record(nb::handle plate) {
  nb::object model = mod.attr("DetectionResult");
  nb::dict vehicle;
  for (nb::handle item : plate.attr("items")()) {
    nb::object key = nb::borrow(item[0]);
    if (nb::isinstance<nb::str>(key) && nb::cast<bool>(key.attr("startswith")("mmc_")))
      vehicle[key] = item[1];
  }
  nb::kwargs kw;
  // The plate's ocr, ocr_conf, ltrb and ltrb_conf are indexed directly, so the plate must have all
  // four.
  kw["plate_text"] = plate["ocr"];
  kw["confidence"] = plate["ocr_conf"];
  kw["bbox"] = plate["ltrb"];
  kw["detection_confidence"] = plate["ltrb_conf"];
  for (const char* key : kVehicleKeys) kw[key] = vehicle.attr("get")(key);
  return model(**kw);
}

nb::object build_response(nb::handle result) {
  nb::list plates;
  // result must hold results and each timing key. detection_id and the usage keys are optional.
  for (nb::handle plate : result["results"]) plates.append(plate_record(plate));
  nb::kwargs kw;
  kw["success"] = true;
  kw["detection_id"] = get_or_none(result, "detection_id");
  kw["timestamp"] = now_iso();
  kw["results"] = plates;
  for (const char* key : kTimings) kw[key] = pyfmt::round(result[key], 3);
  for (const char* key : kUsageKeys) kw[key] = get_or_none(result, key);
  return mod.attr("ANPRResponse")(**kw);
}

nb::object error_response(nb::handle error) {
  nb::kwargs kw;
  kw["success"] = false;
  kw["timestamp"] = now_iso();
  kw["results"] = nb::list();
  // A failure record has no plates, zero timings and no detection_id.
  for (const char* key : kTimings) kw[key] = 0;
  kw["error"] = error;
  return mod.attr("ANPRResponse")(**kw);
}

}  // namespace

void register_answers(nb::module_& m) {
  m.def("_build_response", &build_response, nb::arg("result"));
  // error may be None.
  m.def("_error_response", &error_response, nb::arg("error").none());
}

}  // namespace kanpr::server_app
