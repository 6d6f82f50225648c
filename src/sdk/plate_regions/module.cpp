// Region aliases: turns a user's spelling of a country, region or region group
// into one of the six API region codes, or into the region name the plate-text
// recogniser takes.
#include <Python.h>
#include <nanobind/nanobind.h>

#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kanpr/model_names.hpp"
#include "kanpr/py.hpp"
#include "kanpr/pyfmt.hpp"

namespace nb = nanobind;

namespace kanpr::plate_regions {
namespace {

constexpr const char* kUnsupportedRegionText =
    "Unsupported region '{}'. Use a 2-letter country code (de, kr, us...), country name "
    "(germany, korea...), or region (eu, na, kr, cn, jp, univ).";

// None asks for no restriction.
constexpr const char* kNoneKey = models::kUniversalRegion;

struct CodeSpellings {
  const char* code;
  std::vector<const char*> spellings;
};

// Normalised spelling -> API region code. Every spelling is lower-case ASCII
// letters only, so each one can be reached through the key normalisation.
const std::unordered_map<std::string_view, const char*>& region_spellings() {
  static const std::unordered_map<std::string_view, const char*> table = [] {
    // clang-format off
    const std::vector<CodeSpellings> groups = {
      {"eup",
       {
        "eu", "eup", "euplus", "europe", "european", "europeplus", "ussr", "exussr", "asia",
        "africa", "oceania", "ad", "al", "at", "ba", "be", "bg", "ch", "cy", "de", "dk", "es",
        "fi", "fr", "gr", "hr", "hu", "ie", "it", "li", "lu", "mc", "me", "mk", "mt", "nl", "no",
        "pl", "pt", "rs", "se", "si", "sk", "andorra", "albania", "austria", "bosnia",
        "bosniaandherzegovina", "belgium", "bulgaria", "switzerland", "cyprus", "germany",
        "denmark", "spain", "finland", "france", "greece", "croatia", "hungary", "ireland",
        "italy", "liechtenstein", "luxembourg", "monaco", "montenegro", "macedonia",
        "northmacedonia", "malta", "netherlands", "norway", "poland", "portugal", "serbia",
        "sweden", "slovenia", "slovakia", "am", "by", "ee", "ge", "kg", "kz", "lt", "lv", "ru",
        "su", "tj", "uz", "armenia", "belarus", "estonia", "georgia", "kyrgyzstan", "kazakhstan",
        "lithuania", "latvia", "russia", "tajikistan", "uzbekistan", "id", "my", "tr", "indonesia",
        "malaysia", "turkey", "turkiye", "ma", "morocco", "au", "australia", "gb", "uk",
        "unitedkingdom", "britain", "greatbritain"
       }},
      {"na",
       {
        "na", "northamerica", "northamerican", "us", "ca", "mx", "usa", "unitedstates", "america",
        "canada", "mexico"
       }},
      {"kr",
       {
        "kr", "korea", "korean", "southkorea", "korearepublic", "kor", "krkr"
       }},
      {"cn",
       {
        "cn", "china", "chinese", "chinacn"
       }},
      {"jp",
       {
        "jp", "japan", "japanese"
       }},
      {"univ",
       {
        "univ", "universal", "all", "global", "world"
       }},
    };
    // clang-format on
    std::unordered_map<std::string_view, const char*> t;
    for (const CodeSpellings& g : groups)
      for (const char* spelling : g.spellings) t.emplace(spelling, g.code);
    return t;
  }();
  return table;
}

// API region code -> the recogniser's region name.
const std::unordered_map<std::string_view, const char*>& internal_region_names() {
  // clang-format off
  static const std::unordered_map<std::string_view, const char*> table = {
      {"kr", "korea"}, {"eup", "euplus"}, {"na", "na"},
      {"cn", "china"}, {"jp", "japan"},   {"univ", "univ"},
  };
  // clang-format on
  return table;
}

// Only outer white space, case, "_", " " and "-" are forgiven: dots, digits and
// inner tabs stay, so "u.s." is refused rather than guessed at.
nb::object normalize_key(nb::handle value) {
  if (value.is_none()) return nb::str(kNoneKey);
  nb::object s = PyUnicode_Check(value.ptr()) ? nb::borrow(value) : nb::object(nb::str(value));
  s = s.attr("strip")().attr("lower")();
  return s.attr("replace")("_", "").attr("replace")(" ", "").attr("replace")("-", "");
}

std::optional<std::string_view> utf8_view(nb::handle s) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
  if (data == nullptr) {
    // Text that cannot be encoded (lone surrogates) is simply no known spelling.
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<size_t>(size));
}

const char* normalize_region_alias(nb::handle value) {
  nb::object key = normalize_key(value);
  if (std::optional<std::string_view> k = utf8_view(key)) {
    auto it = region_spellings().find(*k);
    if (it != region_spellings().end()) return it->second;
  }
  // str.format keeps any text (lone surrogates included) exactly as Python shows it.
  kanpr::raise(PyExc_ValueError, kanpr::pyfmt::fill(kUnsupportedRegionText, nb::str(value)));
}

const char* to_internal_region(nb::handle value) {
  return internal_region_names().at(normalize_region_alias(value));
}

}  // namespace
}  // namespace kanpr::plate_regions

constexpr const char* kNormalizeDoc =
    R"(The region code of a user's spelling of a country, a region or a
region group: "eup", "na", "kr", "cn", "jp" or "univ" (no restriction).
Case, spaces, hyphens and underscores do not matter: "DE", "germany",
"Europe" and "eu" all give "eup", "South-Korea" gives "kr"; None gives "univ".
``to_api_region`` is the same function.

Raises ValueError "Unsupported region ..." for a spelling it does not know.)";
constexpr const char* kInternalDoc = R"(The recogniser's region name of a user's spelling, as
``normalize_region_alias`` reads it: "euplus", "na", "korea", "china",
"japan" or "univ".

Raises ValueError "Unsupported region ..." for a spelling it does not know.)";

static constexpr const char* kModuleDoc =
    R"(Region names: a user's spelling of a country, a region or a region group.

normalize_region_alias (also to_api_region) gives the API region code
("eup", "na", "kr", "cn", "jp" or "univ"); to_internal_region gives the
region name the plate-text recogniser takes.)";

NB_MODULE(plate_regions, m) {
  m.doc() = kModuleDoc;
  using namespace kanpr::plate_regions;
  m.def("normalize_region_alias", &normalize_region_alias,
        nb::sig("def normalize_region_alias(region: str | None) -> str"), nb::arg("region").none(),
        kNormalizeDoc);
  // The API code of a spelling is the alias lookup itself, not a copy of it.
  m.attr("to_api_region") = m.attr("normalize_region_alias");
  m.def("to_internal_region", &to_internal_region,
        nb::sig("def to_internal_region(region: str | None) -> str"), nb::arg("region").none(),
        kInternalDoc);
}
