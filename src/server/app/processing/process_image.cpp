// process_image: one image from its bytes to a recognition result, a stored
// detection with its image files, the request count, the make/model/colour
// quota, the log line and the watchlist alerts. _clean_source tidies the
// source label the routes pass in.
#include <chrono>
#include <string>

#include "kanpr/pyfmt.hpp"
#include "kanpr/scope.hpp"
#include "kanpr/truth.hpp"
#include "processing.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kUsageKeys[] = {"mmc_model_sec",   "mmc_request_sec", "mmc_daily_limit",
                                      "mmc_calls_today", "mmc_request_id",  "mmc_error"};
constexpr const char* kQuotaSkip =
    "MMC daily quota exhausted. Results returned without MMC. Quota resets daily.";
constexpr const char* kNoClientSkip = "MMC client not initialized. Results returned without MMC.";
// The cloud client's text for the service's own quota answer (HTTP 429).
constexpr const char* kServiceQuotaAnswer = "Daily quota exceeded";
constexpr const char* kMmcTag = " [MMC: {}/{}]";
constexpr const char* kQuotaCritical = "MMC quota critical: {}/{} ({:.0f}%) -- {} remaining";
constexpr const char* kQuotaWarning = "MMC quota warning: {}/{} ({:.0f}%) -- {} remaining";
constexpr const char* kQuotaExhausted =
    "MMC quota exhausted: {}. /api/anpr/mmc calls will return errors until quota resets.";
constexpr const char* kDetected = "{} - Detected: {} ({}s){}";
constexpr const char* kNoPlates = "{} - No plates ({}s){}";
constexpr const char* kNoImage = "cannot identify image file";
constexpr const char* kWatchlistAlert = "WATCHLIST ALERT: '{}' matches '{}' [{}]";
constexpr int kCriticalPercent = 95;
constexpr int kWarningPercent = 90;
constexpr size_t kSourceLength = 64;

nb::object clean_source(nb::handle source) {
  nb::object text = truthy(source) ? nb::object(nb::str(source)) : nb::object(nb::str(""));
  nb::object joined = nb::str(" ").attr("join")(text.attr("split")());
  joined = joined[nb::slice(nb::int_(0), nb::int_(kSourceLength), nb::none())];
  return truthy(joined) ? joined : nb::none();
}

struct Plates {
  nb::list texts, confidences, bboxes, det_confs;
};

Plates extract(nb::handle detections) {
  Plates p;
  for (nb::handle plate : detections) {
    p.texts.append(plate["ocr"]);
    p.confidences.append(plate["ocr_conf"]);
    p.bboxes.append(plate["ltrb"]);
    p.det_confs.append(plate.attr("get")("ltrb_conf", 0));
  }
  return p;
}

// Usage figures of the result: the state's copy, the " [MMC: calls/limit]"
// tag of the log line, and a warning from 90 % of the daily limit.
nb::str track_quota(nb::handle result) {
  if (!contains(result, "mmc_calls_today") || !contains(result, "mmc_daily_limit"))
    return nb::str("");
  nb::object calls = result["mmc_calls_today"];
  nb::object limit = result["mmc_daily_limit"];
  {
    StatsLock lock;
    nb::object state = mod.attr("state");
    state.attr("mmc_calls_today") = calls;
    state.attr("mmc_daily_limit") = limit;
  }
  nb::object remaining = limit - calls;
  if (!(remaining > nb::int_(0))) remaining = nb::int_(0);
  if (limit > nb::int_(0)) {
    nb::object percent = calls / limit * nb::int_(100);
    const char* line = percent >= nb::int_(kCriticalPercent)  ? kQuotaCritical
                       : percent >= nb::int_(kWarningPercent) ? kQuotaWarning
                                                              : nullptr;
    if (line) log(pyfmt::fill(line, calls, limit, percent, remaining), "warning");
  }
  return escape_controls(pyfmt::fill(kMmcTag, calls, limit));
}

void log_result(nb::handle client_ip, const nb::list& plates, double total_time, nb::handle tag) {
  nb::str ip = escape_controls(client_ip);
  const std::string seconds = pyfmt::format(total_time, ".2f");
  if (nb::len(plates) == 0) {
    log(pyfmt::fill(kNoPlates, ip, seconds, tag), "warning");
    return;
  }
  nb::list shown;
  for (nb::handle plate : plates) shown.append(escape_controls(plate));
  nb::object joined = nb::str(", ").attr("join")(shown);
  log(pyfmt::fill(kDetected, ip, joined, seconds, tag), "success");
}

// One alert per watchlist match: stored, logged and pushed as a live event.
nb::list raise_alerts(nb::handle db, const Plates& p, nb::handle detection_id) {
  nb::list hits;
  nb::object matches = db.attr("check_watchlist")(p.texts);
  for (nb::handle match : matches) {
    nb::object detected = match["detected_plate"];
    size_t idx = 0;
    for (size_t i = 0; i < nb::len(p.texts); ++i)
      if (p.texts[i].equal(detected)) {
        idx = i;
        break;
      }
    nb::object confidence =
        idx < nb::len(p.confidences) ? nb::object(p.confidences[idx]) : nb::object(nb::int_(0));
    nb::object alert_id = db.attr("add_alert")(
        nb::arg("plate") = detected, nb::arg("label") = match["label"],
        nb::arg("detection_id") =
            detection_id.is_none() ? nb::object(nb::int_(0)) : nb::borrow(detection_id),
        nb::arg("confidence") = confidence);
    nb::dict hit;
    hit["alert_id"] = alert_id;
    hit["plate"] = detected;
    hit["watchlist_plate"] = match["watchlist_plate"];
    hit["label"] = match["label"];
    hit["confidence"] = confidence;
    hits.append(hit);
    log(pyfmt::fill(kWatchlistAlert, escape_controls(detected),
                    escape_controls(hit["watchlist_plate"]), escape_controls(hit["label"])),
        "warning");
    mod.attr("_fire_watchlist_alert")(hit, detection_id);
  }
  return hits;
}

// The make/model/colour keys of each plate, one map per plate.
nb::list per_plate_mmc(nb::handle detections) {
  nb::list out;
  for (nb::handle plate : detections) {
    nb::dict keys;
    for (auto [key, value] : nb::cast<nb::dict>(plate))
      if (nb::isinstance<nb::str>(key) && truthy(key.attr("startswith")("mmc_"))) keys[key] = value;
    out.append(keys);
  }
  return out;
}

// Opening reads only the header, so the size is known before any pixel is
// decoded.
void check_pixel_count(nb::handle size) {
  nb::object width = size[0], height = size[1];
  if (nb::cast<long long>(width) * nb::cast<long long>(height) > kMaxImagePixels)
    http_error(kTooManyPixels.status,
               pyfmt::fill(kTooManyPixels.detail, width, height, kMaxImageMegapixels));
}

nb::dict process_image(nb::handle image_bytes, nb::handle client_ip, nb::handle region,
                       nb::handle use_mmc, nb::handle store_arg, nb::handle source) {
  nb::object state = mod.attr("state");
  // The engines this request runs with, whatever a reload does meanwhile.
  nb::object detector = state.attr("detector");
  if (!truthy(detector) || !truthy(state.attr("ocr"))) refuse(kModelsNotLoaded);
  check_image_size(nb::len(image_bytes));
  nb::object ocr = mod.attr("_get_ocr_for_region")(region);
  const bool store = truthy(store_arg);

  nb::object img;
  {
    nb::object image = mod.attr("Image");
    nb::object opened;
    try {
      opened = image.attr("open")(mod.attr("io").attr("BytesIO")(image_bytes));
    } catch (nb::python_error& e) {
      // The decoder names the in-memory stream with its address; callers and
      // the history only need to know that the bytes are no image.
      nb::object unidentified = image.attr("UnidentifiedImageError");
      if (e.matches(image.attr("DecompressionBombError")))
        http_error(kFarTooManyPixels.status,
                   pyfmt::fill(kFarTooManyPixels.detail,
                               image.attr("MAX_IMAGE_PIXELS") * nb::int_(2), kMaxImageMegapixels));
      if (!e.matches(unidentified)) throw;
      raise(unidentified, kNoImage);
    }
    auto closer = closing(opened);
    check_pixel_count(opened.attr("size"));
    img = opened.attr("convert")("RGB");
  }
  nb::object np = mod.attr("np");
  nb::object img_bgr =
      np.attr("ascontiguousarray")(np.attr("flip")(np.attr("array")(img), nb::arg("axis") = 2));
  nb::object pipeline = import_name("kestrova_anpr", "kestrova_anpr_from_cv2");

  nb::object mmc = nb::none();
  const char* skipped = nullptr;
  if (truthy(use_mmc)) {
    mmc = state.attr("mmc");
    if (truthy(state.attr("mmc_quota_exhausted"))) {
      mmc = nb::none();
      skipped = kQuotaSkip;
    } else if (mmc.is_none()) {
      skipped = kNoClientSkip;
    }
  }

  const auto started = std::chrono::steady_clock::now();
  nb::object result = pipeline(detector, ocr, img_bgr, mmc);
  const double total_time =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (skipped) result["mmc_error"] = skipped;

  nb::object detections = result.attr("get")("results", nb::list());
  Plates plates = extract(detections);
  nb::object detector_sec = pyfmt::round(result.attr("get")("ltrb_proc_sec", 0), 3);
  nb::object ocr_sec = pyfmt::round(result.attr("get")("ocr_proc_sec", 0), 3);
  nb::object processing_sec = nb::float_(pyfmt::round(total_time, 3));

  nb::object db = state.attr("db");
  nb::object detection_id = nb::none();
  if (store && !db.is_none()) {
    detection_id = db.attr("add_detection")(
        nb::arg("plates") = plates.texts, nb::arg("confidences") = plates.confidences,
        nb::arg("bboxes") = plates.bboxes, nb::arg("processing_time") = processing_sec,
        nb::arg("detector_time") = detector_sec, nb::arg("ocr_time") = ocr_sec,
        nb::arg("success") = nb::len(plates.texts) > 0,
        nb::arg("detection_confidences") = plates.det_confs, nb::arg("source") = source);
  }
  nb::object img_paths = nb::dict();
  if (store) img_paths = mod.attr("_save_detection_images")(img, plates.bboxes, detection_id);
  if (truthy(img_paths) && !detection_id.is_none() && !db.is_none()) {
    db.attr("update_image_paths")(
        detection_id, nb::arg("image_path") = img_paths.attr("get")("full", ""),
        nb::arg("thumbnail_path") = img_paths.attr("get")("thumbnail", ""));
  }

  {
    nb::object now = mod.attr("time").attr("time")();
    StatsLock lock;
    state.attr("request_count") = state.attr("request_count") + nb::int_(1);
    state.attr("last_successful_inference") = now;
  }
  nb::str mmc_tag = track_quota(result);
  nb::object mmc_error = result.attr("get")("mmc_error", "");
  if (!skipped && mmc_error.equal(nb::str(kServiceQuotaAnswer))) {
    state.attr("mmc_quota_exhausted") = true;
    log(pyfmt::fill(kQuotaExhausted, escape_controls(mmc_error)), "warning");
  }
  if (store) log_result(client_ip, plates.texts, total_time, mmc_tag);

  nb::list hits;
  if (store && nb::len(plates.texts) > 0 && !db.is_none())
    hits = raise_alerts(db, plates, detection_id);

  nb::dict meta;
  for (const char* key : kUsageKeys)
    if (contains(result, key)) meta[key] = result[key];
  if (nb::len(meta) > 0 && !detection_id.is_none() && !db.is_none()) {
    nb::dict data;
    data["meta"] = meta;
    data["per_plate"] = per_plate_mmc(detections);
    db.attr("update_mmc_data")(detection_id, data);
  }

  nb::dict answer;
  answer["detection_id"] = detection_id;
  answer["results"] = detections;
  answer["processing_sec"] = processing_sec;
  answer["detector_sec"] = detector_sec;
  answer["ocr_sec"] = ocr_sec;
  answer["watchlist_hits"] = hits;
  answer["image_paths"] = img_paths;
  for (auto [key, value] : meta) answer[key] = value;
  return answer;
}

}  // namespace

constexpr const char* kProcessImageDoc =
    R"(Reads the plates of one encoded image with the server's models.

Blocking: it decodes the image, runs recognition and writes the history on
the calling thread (the routes run it on ``executor``). It always counts the
request in state.request_count. With ``store`` it also stores the detection
(when the database is open), writes "{id}_full.jpg", "{id}_thumb.jpg" and
one "{id}_crop_{i}.jpg" per plate into the "images" folder of
state.results_dir, logs one line, checks the watchlist (storing alerts and
pushing alert events) and stores the make/model/colour data.

Args:
    image_bytes: the encoded image, in any format Pillow opens.
    client_ip: the text that begins the log line.
    region: None or "" to read with the shared recogniser as it is; another
        region first switches the shared recogniser to it (an unknown one to
        "univ"), for this and later requests.
    use_mmc: 1 to enrich every plate with the make/model/colour back-end, 0
        not to. When it cannot run (no back-end, or the daily quota is spent)
        the plates are read without it and "mmc_error" says why.
    store: False to read only: nothing is stored, written or checked.
    source: the label stored with the detection.

Returns:
    A dict: "detection_id" (None when nothing was stored), "results" (one
    dict per plate: "ocr", "ocr_conf", "ltrb", "ltrb_conf" and, when
    enriched, the "mmc_*" keys), "processing_sec", "detector_sec", "ocr_sec"
    (rounded to 3 decimals), "watchlist_hits" (alert_id, plate,
    watchlist_plate, label, confidence per hit), "image_paths" ("full",
    "thumbnail", "crops"; {} when none were written) and the "mmc_*" figures
    or "mmc_error" the recognition gave.

Raises:
    fastapi.HTTPException: 503 "Models are not loaded" when the detector or
        the recogniser is missing; 413 when the image exceeds 32 MiB, or
        40 megapixels by its header (refused before any pixel is decoded).
    PIL.UnidentifiedImageError: "cannot identify image file" for bytes that
        are no image.)";

void register_process_image(nb::module_& m) {
  m.def("_clean_source", &clean_source, nb::arg("source").none());
  m.def("process_image", &process_image,
        nb::sig("def process_image(image_bytes: bytes, client_ip: str = 'unknown', region: str | "
                "None = None, use_mmc: int = 0, store: bool = True, source: str | None = None) "
                "-> dict[str, typing.Any]"),
        nb::arg("image_bytes").none(), nb::arg("client_ip").none() = "unknown",
        nb::arg("region").none() = nb::none(), nb::arg("use_mmc").none() = 0,
        nb::arg("store").none() = true, nb::arg("source").none() = nb::none(), kProcessImageDoc);
}

}  // namespace kanpr::server_app
