// History export: one row per plate, as CSV for download or as JSON.
#include <nanobind/stl/string.h>

#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"
#include "kanpr/turns.hpp"
#include "routes.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kDescription =
    "Export detection history. limit=0 (default) exports all records.";
constexpr long long kWholeHistory = 999999999;
// clang-format off
constexpr const char* kColumns[] = {
    "detection_id", "timestamp",     "plate",     "confidence", "bbox",
    "processing_sec", "detector_sec", "ocr_sec",  "mmc_make",   "mmc_model",
    "mmc_color",    "mmc_type",      "mmc_plate_nation", "mmc_vehicle_side", "watchlist_label"};
constexpr const char* kVehicleColumns[] = {"mmc_make", "mmc_model", "mmc_color",
                                           "mmc_type", "mmc_plate_nation", "mmc_vehicle_side"};
constexpr const char* kTimings[][2] = {
    {"processing_sec", "processing_time"}, {"detector_sec", "detector_time"},
    {"ocr_sec", "ocr_time"}};
// clang-format on
constexpr const char* kCsvName = "attachment; filename=anpr_history.csv";

// A stored JSON column: decoded when it is still text; `fallback` when it is
// absent, empty or does not decode.
nb::object decoded(nb::handle record, const char* key, nb::object fallback) {
  nb::object value = record.attr("get")(key);
  return truthy(value) ? json_or(value, fallback) : fallback;
}

nb::object at(nb::handle seq, Py_ssize_t i, nb::object fallback) {
  if (!nb::isinstance<nb::list>(seq) && !nb::isinstance<nb::tuple>(seq)) return fallback;
  return size_t(i) < nb::len(seq) ? nb::borrow(seq[i]) : fallback;
}

// A stored timing in seconds, 3 decimals: 0 for a record without the key,
// none (an empty cell) for a timing stored empty.
nb::object timing(nb::handle record, const char* key) {
  nb::object value = record.attr("get")(key, 0);
  if (value.is_none()) return value;
  return pyfmt::round(value, 3);
}

void add_rows(nb::handle r, nb::list& out) {
  nb::object plates = decoded(r, "plates", nb::list());
  nb::object confs = decoded(r, "confidences", nb::list());
  nb::object boxes = r.attr("get")("bboxes");
  if (!truthy(boxes)) boxes = nb::list();
  nb::object mmc = decoded(r, "mmc_data", nb::dict());
  nb::object per_plate = nb::isinstance<nb::dict>(mmc) ? mmc.attr("get")("per_plate", nb::list())
                                                       : nb::object(nb::list());
  nb::object alerts = r.attr("get")("watchlist_alerts", nb::list());
  Py_ssize_t n = nb::isinstance<nb::list>(plates) ? nb::len(plates) : 0;
  for (Py_ssize_t i = 0; i < std::max<Py_ssize_t>(n, 1); ++i) {
    nb::object pp = at(per_plate, i, nb::dict());
    if (!nb::isinstance<nb::dict>(pp)) pp = nb::dict();
    nb::object plate = at(plates, i, nb::str(""));
    nb::object label = nb::str("");
    for (nb::handle alert : alerts) {
      if (alert.attr("get")("plate").equal(plate)) {
        label = alert.attr("get")("label", "");
        break;
      }
    }
    nb::dict row;
    row["detection_id"] = r.attr("get")("id");
    row["timestamp"] = r.attr("get")("timestamp", "");
    row["plate"] = plate;
    row["confidence"] = at(confs, i, nb::int_(0));
    row["bbox"] = at(boxes, i, nb::list());
    for (const auto& t : kTimings) row[t[0]] = timing(r, t[1]);
    for (const char* key : kVehicleColumns) row[key] = pp.attr("get")(key, "");
    row["watchlist_label"] = label;
    out.append(row);
  }
}

// One CSV field: quoted when it holds a separator, quote or line end; text
// that a spreadsheet would run as a formula is led by a single quote.
std::string csv_field(nb::handle value) {
  if (value.is_none()) return "";
  std::string text = pyfmt::str(value);
  if (nb::isinstance<nb::str>(value) && !text.empty() &&
      std::string("=+-@\t\r").find(text[0]) != std::string::npos)
    text = "'" + text;
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string csv_header() {
  std::string out;
  for (size_t i = 0; i < std::size(kColumns); ++i) out += (i ? "," : "") + std::string(kColumns[i]);
  return out + "\r\n";
}

void add_csv_lines(nb::handle rows, std::string& out) {
  for (nb::handle row : rows) {
    std::string box;
    nb::object bbox = row.attr("get")("bbox", nb::list());
    bool first = true;
    for (nb::handle v : bbox) {
      box += (first ? "" : "|") + pyfmt::str(v);
      first = false;
    }
    for (size_t i = 0; i < std::size(kColumns); ++i) {
      if (i) out += ",";
      out += std::string(kColumns[i]) == "bbox" ? csv_field(nb::str(box.c_str()))
                                                : csv_field(row[kColumns[i]]);
    }
    out += "\r\n";
  }
}

// The items of a JSON list as the framework's JSON answer writes them.
void add_json_items(nb::handle rows, std::string& out) {
  nb::object dumps = mod.attr("json").attr("dumps");
  nb::kwargs style;
  style["ensure_ascii"] = false;
  style["allow_nan"] = false;
  style["indent"] = nb::none();
  style["separators"] = nb::make_tuple(",", ":");
  for (nb::handle row : rows) {
    if (out.size() > 1) out += ",";
    out += utf8(dumps(row, **style));
  }
}

// The export is written out here, off the loop, one record at a time: each
// record is let go once written, so the interpreter's full collections stay
// short, and other threads (the event loop) get the GIL in between.
nb::object history_export(nb::args args, nb::kwargs kw) {
  nb::object fmt = aio::argument(args, kw, 0, "fmt");
  nb::object limit = aio::argument(args, kw, 1, "limit");
  return off_loop([fmt, limit]() -> nb::object {
    nb::object db = database_or(kHistoryNoDatabase);
    int whole = PyObject_RichCompareBool(limit.ptr(), nb::int_(0).ptr(), Py_LE);
    if (whole < 0) throw nb::python_error();
    nb::object wanted =
        whole ? nb::object(nb::int_(kWholeHistory)) : builtin("min")(limit, kLargestRowCount);
    nb::object records = db.attr("get_history")(nb::arg("limit") = wanted);
    mod.attr("_enrich_watchlist_data")(records);
    const bool csv = nb::str("csv").equal(fmt);
    std::string out = csv ? csv_header() : "[";
    GilTurns turns;
    for (Py_ssize_t i = 0, n = nb::len(records); i < n; ++i) {
      nb::list rows;
      add_rows(records[i], rows);
      records[i] = nb::none();
      csv ? add_csv_lines(rows, out) : add_json_items(rows, out);
      turns.step();
    }
    if (!csv) {
      out += "]";
      return import("starlette.responses")
          .attr("Response")(nb::bytes(out.data(), out.size()),
                            nb::arg("media_type") = mod.attr("JSONResponse").attr("media_type"));
    }
    nb::list pieces;
    pieces.append(nb::str(out.data(), out.size()));
    nb::dict headers;
    headers["Content-Disposition"] = kCsvName;
    return mod.attr("StreamingResponse")(pieces.attr("__iter__")(),
                                         nb::arg("media_type") = "text/csv",
                                         nb::arg("headers") = headers);
  });
}

}  // namespace

void add_export_route(nb::handle app) {
  nb::object builtins = import("builtins");
  aio::EndpointSpec ep;
  ep.name = "history_export";
  ep.params = {param("fmt", builtins.attr("str")),
               param("limit", builtins.attr("int"), nb::int_(0))};
  RouteOptions options{"Stats", kDescription, false};
  add_route(app, "get", "/api/history/export/{fmt}", ep, options, &history_export);
}

}  // namespace kanpr::server_app
