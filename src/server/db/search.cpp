// Filtered, paged search over the stored detections.
#include <array>
#include <string>

#include "db.hpp"
#include "kanpr/pyfmt.hpp"

namespace kanpr::server_db {
namespace {

constexpr const char* kNegativeLimit = "limit must not be negative: {!r}";
constexpr const char* kNegativeOffset = "offset must not be negative: {!r}";

// A row with a plate read at `min_confidence` or better. Part of the query,
// so that LIMIT and OFFSET count matching rows only. A confidences text that
// is not a JSON list counts as no plate, and only its numbers are compared.
constexpr const char* kConfidenceAtLeast =
    "EXISTS (SELECT 1 FROM json_each(CASE WHEN NOT json_valid(confidences) THEN '[]' "
    "WHEN json_type(confidences) = 'array' THEN confidences ELSE '[]' END) "
    "WHERE type IN ('integer', 'real') AND value >= ?)";

struct MmcFilter {
  const char* argument;
  const char* key;
};

constexpr std::array<MmcFilter, 6> kMmcFilters{{
    {"mmc_make", "mmc_make"},
    {"mmc_model", "mmc_model"},
    {"mmc_color", "mmc_color"},
    {"mmc_type", "mmc_type"},
    {"mmc_nation", "mmc_plate_nation"},
    {"mmc_side", "mmc_vehicle_side"},
}};

// A user's "%" and "_" are plain characters: every LIKE declares "\" as its
// escape character.
nb::object like_literal(nb::handle text) {
  return text.attr("replace")("\\", "\\\\").attr("replace")("%", "\\%").attr("replace")("_", "\\_");
}

// A text as the JSON encoder writes it inside a string.
nb::object json_form(nb::handle text) {
  nb::object quoted = json_dumps(text);
  return quoted[nb::slice(nb::int_(1), nb::int_(-1), nb::none())];
}

// Adds `column LIKE prefix+value+%`. Stored JSON text escapes quotes,
// backslashes, control characters and everything outside ASCII, so the value
// is searched in that escaped form; a value with characters outside ASCII is
// also searched as typed, for rows that hold them unescaped.
void add_like(Where& where, const char* column, const std::string& prefix, nb::handle value) {
  nb::object text = nb::str(value);
  nb::object escaped = json_form(text);
  std::string like = std::string(column) + " LIKE ? ESCAPE '\\'";
  const std::string pattern_format = prefix + "{}%";
  nb::object pattern = pyfmt::fill(pattern_format.c_str(), like_literal(escaped));
  if (escaped.equal(text) || truthy(text.attr("isascii")())) {
    where.add(like, pattern);
    return;
  }
  where.add("(" + like + " OR " + like + ")", pattern);
  where.params.append(pyfmt::fill(pattern_format.c_str(), like_literal(text)));
}

void refuse_negative(nb::handle value, const char* text) {
  bool number = PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
  if (number && value < nb::int_(0)) {
    kanpr::raise(PyExc_ValueError, pyfmt::fill(text, value));
  }
}

nb::object search_plates(const Database& self, nb::handle query, nb::handle date_from,
                         nb::handle date_to, nb::handle min_confidence, nb::handle mmc_make,
                         nb::handle mmc_model, nb::handle mmc_color, nb::handle mmc_type,
                         nb::handle mmc_nation, nb::handle mmc_side, nb::handle limit,
                         nb::handle offset, nb::handle source) {
  refuse_negative(limit, kNegativeLimit);
  refuse_negative(offset, kNegativeOffset);
  Where where;
  if (truthy(query)) add_like(where, "plates", "%", query);
  add_time_range(where, date_from, date_to);
  if (min_confidence > nb::int_(0)) {
    where.add("num_plates > 0");
    where.add(kConfidenceAtLeast, min_confidence);
  }
  if (truthy(source)) where.add("source = ?", source);
  const nb::handle mmc_values[] = {mmc_make, mmc_model, mmc_color, mmc_type, mmc_nation, mmc_side};
  for (size_t i = 0; i < kMmcFilters.size(); ++i) {
    if (!truthy(mmc_values[i])) continue;
    // The quoted key, then the value anywhere after it.
    std::string prefix =
        "%\"" + nb::cast<std::string>(like_literal(nb::str(kMmcFilters[i].key))) + "\"%";
    add_like(where, "mmc_data", prefix, mmc_values[i]);
  }
  nb::list records;
  for (nb::handle row : fetch_detection_page(self, where, limit, offset))
    records.append(row_to_dict(row));
  return records;
}

}  // namespace

void register_search(DbClass& cls) {
  cls.def("search_plates", &search_plates, arg("query") = "", arg("date_from") = nb::none(),
          arg("date_to") = nb::none(), arg("min_confidence") = 0, arg("mmc_make") = "",
          arg("mmc_model") = "", arg("mmc_color") = "", arg("mmc_type") = "",
          arg("mmc_nation") = "", arg("mmc_side") = "", arg("limit") = 100, arg("offset") = 0,
          arg("source") = "");
}

}  // namespace kanpr::server_db
