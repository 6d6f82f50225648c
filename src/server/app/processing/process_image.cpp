// process_image: one image from its bytes to a recognition result, a stored
// detection with its image files, the request count, the make/model/colour
// quota, the log line and the watchlist alerts. _clean_source tidies the
// source label the routes pass in.
#include <chrono>
#include <string>

#include "kanpr/pyfmt.hpp"
#include "kanpr/raster.hpp"
#include "kanpr/scope.hpp"
#include "kanpr/truth.hpp"
#include "processing.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kDetected = "{} - Detected: {} ({}s){}";
constexpr const char* kNoPlates = "{} - No plates ({}s){}";
constexpr const char* kNoImage = "cannot identify image file";
constexpr size_t kSourceLength = 64;
constexpr const char* kLibraryPipeline = "kestrova_anpr.kestrova_anpr_sdk";

nb::object clean_source(nb::handle source) {
  nb::object text = truthy(source) ? nb::object(nb::str(source)) : nb::object(nb::str(""));
  nb::object joined = nb::str(" ").attr("join")(text.attr("split")());
  joined = joined[nb::slice(nb::int_(0), nb::int_(kSourceLength), nb::none())];
  return truthy(joined) ? joined : nb::none();
}

// The detector of the request; the pair is refused when either engine is
// missing.
nb::object require_models(nb::handle state) {
  nb::object detector = state.attr("detector");
  if (!truthy(detector) || !truthy(state.attr("ocr"))) refuse(kModelsNotLoaded);
  return detector;
}

nb::object recogniser_for(nb::handle region) { return mod.attr("_get_ocr_for_region")(region); }

// Opening reads only the header, so the size is known before any pixel is
// decoded. Each side is held to what the stored JPEG pictures can carry too,
// so a stored detection never lacks its pictures.
void refuse_too_many_pixels(nb::handle size) {
  nb::object width = size[0], height = size[1];
  const long long w = nb::cast<long long>(width), h = nb::cast<long long>(height);
  if (w * h > kMaxImagePixels)
    http_error(kTooManyPixels.status,
               pyfmt::fill(kTooManyPixels.detail, width, height, kMaxImageMegapixels));
  if (w > kMaxImageSide || h > kMaxImageSide)
    http_error(kSideTooLong.status, pyfmt::fill(kSideTooLong.detail, width, height, kMaxImageSide));
}

// The image of the bytes, opened lazily by the raster readers alone;
// bytes that are no image, pictures of a refused format and images past
// Pillow's own bomb limit are refused here.
nb::object open_image(nb::handle image_bytes) {
  nb::object image = mod.attr("Image");
  try {
    return raster::open(image, mod.attr("io").attr("BytesIO")(image_bytes));
  } catch (const raster::RefusedFormat& refused) {
    http_error(kUnsupportedFormat.status, pyfmt::fill(kUnsupportedFormat.detail, refused.format()));
  } catch (nb::python_error& e) {
    // The decoder names the in-memory stream with its address; callers and
    // the history only need to know that the bytes are no image.
    nb::object unidentified = image.attr("UnidentifiedImageError");
    if (e.matches(image.attr("DecompressionBombError")))
      http_error(kFarTooManyPixels.status,
                 pyfmt::fill(kFarTooManyPixels.detail, image.attr("MAX_IMAGE_PIXELS") * nb::int_(2),
                             kMaxImageMegapixels));
    if (!e.matches(unidentified)) throw;
    raise(unidentified, kNoImage);
  }
}

nb::object decode_picture(nb::handle image_bytes) {
  nb::object opened = open_image(image_bytes);
  auto closer = closing(opened);
  refuse_too_many_pixels(opened.attr("size"));
  nb::object img = raster::rgb(mod.attr("Image"), opened);
  // A picture already in RGB comes back as it is: its copy outlives the closing.
  return img.is(opened) ? opened.attr("copy")() : img;
}

// The picture as the engines take it: height x width x BGR, contiguous.
nb::object bgr_pixels(nb::handle img) {
  nb::object np = mod.attr("np");
  return np.attr("ascontiguousarray")(np.attr("flip")(np.attr("array")(img), nb::arg("axis") = 2));
}

struct Recognition {
  nb::object result;
  double total_time;
  const char* mmc_skipped;
};

// The back-end's attributes for the plates read, given once the shared
// recogniser is let go: a slow back-end holds up no region switch.
void enrich(nb::handle backend, nb::handle img_bgr, nb::handle result) {
  if (backend.is_none()) return;
  nb::object plates = result.attr("get")("results", nb::list());
  if (nb::len(plates) == 0) return;
  import(kLibraryPipeline).attr("_enrich_mmc")(backend, img_bgr, plates, result);
}

// Reads the plates with `ocr`, the recogniser chosen for `region`, then
// enriches them. The shared recogniser is held only while it reads.
Recognition recognise(nb::handle state, nb::handle detector, nb::handle region, nb::object ocr,
                      nb::handle img_bgr, nb::handle use_mmc) {
  nb::object read = import_name("kestrova_anpr", "kestrova_anpr_from_cv2");
  MmcChoice mmc = mmc_for_request(state, use_mmc);
  SharedOcrReading reading(ocr.is(state.attr("ocr")));
  // A switch that went first may have moved it out of the region asked for.
  if (reading.held() && !(ocr = recogniser_for(region)).is(state.attr("ocr"))) reading.release();
  const auto started = std::chrono::steady_clock::now();
  nb::object result = read(detector, ocr, img_bgr, nb::none());
  reading.release();
  enrich(mmc.backend, img_bgr, result);
  const double total_time =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (mmc.skipped) result["mmc_error"] = mmc.skipped;
  return {result, total_time, mmc.skipped};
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

// Seconds of the detector, the recogniser and the whole call, to 3 decimals.
struct Timings {
  nb::object detector_sec, ocr_sec, processing_sec;
};

Timings timings_of(nb::handle result, double total_time) {
  nb::object detector_sec = pyfmt::round(result.attr("get")("ltrb_proc_sec", 0), 3);
  nb::object ocr_sec = pyfmt::round(result.attr("get")("ocr_proc_sec", 0), 3);
  return {detector_sec, ocr_sec, nb::float_(pyfmt::round(total_time, 3))};
}

nb::object store_detection(nb::handle db, const Plates& plates, const Timings& t,
                           nb::handle source) {
  return db.attr("add_detection")(
      nb::arg("plates") = plates.texts, nb::arg("confidences") = plates.confidences,
      nb::arg("bboxes") = plates.bboxes, nb::arg("processing_time") = t.processing_sec,
      nb::arg("detector_time") = t.detector_sec, nb::arg("ocr_time") = t.ocr_sec,
      nb::arg("success") = nb::len(plates.texts) > 0,
      nb::arg("detection_confidences") = plates.det_confs, nb::arg("source") = source);
}

// What storing a detection gave: none, {} and [] when nothing was stored.
struct Stored {
  nb::object detection_id = nb::none();
  nb::object img_paths = nb::dict();
  nb::list hits;
};

// The detection's row, picture files, alerts and make/model/colour data are
// stored all together or not at all: one transaction, and when any step (or
// the commit) fails, the pictures written go before the rollback frees the
// id for the next detection.
Stored store_recognition(nb::handle db, nb::handle img, const Plates& plates, const Timings& t,
                         nb::handle source, const nb::dict& usage, nb::handle detections) {
  Stored stored;
  if (db.is_none()) return stored;  // no detection id, so no pictures either
  nb::object work = nb::cpp_function([&] {
    stored.detection_id = store_detection(db, plates, t, source);
    stored.img_paths = save_pictures(img, plates.bboxes, stored.detection_id, db);
    if (nb::len(plates.texts) > 0)
      stored.hits = store_alerts(db, plates.texts, plates.confidences, stored.detection_id);
    if (nb::len(usage) > 0) store_mmc_data(db, stored.detection_id, usage, detections);
  });
  nb::object undo = nb::cpp_function([&] {
    if (!stored.detection_id.is_none())
      remove_detection_images(nb::make_tuple(stored.detection_id));
  });
  db.attr("_in_transaction")(work, undo);
  return stored;
}

void record_request(nb::handle state) {
  nb::object now = mod.attr("time").attr("time")();
  StatsLock lock;
  state.attr("request_count") = state.attr("request_count") + nb::int_(1);
  state.attr("last_successful_inference") = now;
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

nb::dict result_record(nb::handle detection_id, nb::handle detections, const Timings& t,
                       nb::handle hits, nb::handle img_paths, const nb::dict& usage) {
  nb::dict answer;
  answer["detection_id"] = detection_id;
  answer["results"] = detections;
  answer["processing_sec"] = t.processing_sec;
  answer["detector_sec"] = t.detector_sec;
  answer["ocr_sec"] = t.ocr_sec;
  answer["watchlist_hits"] = hits;
  answer["image_paths"] = img_paths;
  for (auto [key, value] : usage) answer[key] = value;
  return answer;
}

nb::dict process_image(nb::handle image_bytes, nb::handle client_ip, nb::handle region,
                       nb::handle use_mmc, nb::handle store_arg, nb::handle source) {
  nb::object state = mod.attr("state");
  // The engines this request runs with, whatever a reload does meanwhile.
  nb::object detector = require_models(state);
  check_image_size(nb::len(image_bytes));
  check_region(region);
  // Another region's recogniser is built here, before any hold.
  nb::object ocr = recogniser_for(region);
  const bool store = truthy(store_arg);
  nb::object img = decode_picture(image_bytes);
  Recognition rec = recognise(state, detector, region, ocr, bgr_pixels(img), use_mmc);

  nb::object detections = rec.result.attr("get")("results", nb::list());
  Plates plates = extract(detections);
  Timings timings = timings_of(rec.result, rec.total_time);
  nb::dict usage = usage_figures(rec.result);
  Stored stored;
  if (store)
    stored = store_recognition(state.attr("db"), img, plates, timings, source, usage, detections);

  record_request(state);
  nb::str mmc_tag = track_quota(rec.result);
  note_quota_answer(state, rec.result, rec.mmc_skipped != nullptr);
  if (store) log_result(client_ip, plates.texts, rec.total_time, mmc_tag);
  announce_alerts(stored.hits, stored.detection_id);
  return result_record(stored.detection_id, detections, timings, stored.hits, stored.img_paths,
                       usage);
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
    image_bytes: the encoded image, in a raster format Pillow reads without
        an outside program (JPEG, PNG, BMP, GIF, TIFF, WebP, ...). A picture
        of more than 8 bits a channel is read and stored in 8 bits, spread
        over its range: 16-bit samples over 0..65535, 32-bit integers and
        floats over their own lowest..highest values.
    client_ip: the text that begins the log line.
    region: None or "" to read with the shared recogniser as it is; a name
        that GET /api/regions lists reads with a recogniser of that region
        ("univ" where the model has none); any other name is refused.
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
        the recogniser is missing; 400 "Unknown region '...': ..." for a
        region name the server does not know; 413 when the image exceeds
        32 MiB, or by its header 40 megapixels or 65,500 pixels a side
        (refused before any pixel is decoded); 415 "Unsupported image
        format: EPS" for a picture whose reader would run an outside program
        (or that is no raster picture), told by its header alone.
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
