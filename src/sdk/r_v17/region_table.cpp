// The recogniser's region table. REGION_MAPPING keeps the insertion order in
// which its spellings were listed, since the server's region catalogue shows the
// map as it iterates.
#include "region_table.hpp"

#include <Python.h>

#include "kanpr/py.hpp"
#include "kanpr/pyfmt.hpp"
#include "recogniser.hpp"

namespace kanpr::r_v17 {
namespace {

// Filled with the type name of a token that is not text.
constexpr const char* kNotTextText = "region must be str, not {}";

// Rows of a block are entered either one whole row after another, or the first
// spelling (the country code) of every row before the remaining spellings.
enum BlockOrder { kRowByRow, kFirstSpellingsFirst };

// Each spelling in the list maps to `key` in REGION_MAPPING.
struct RegionRow {
  const char* key;
  std::vector<const char*> spellings;
};

struct RegionBlock {
  BlockOrder order;
  std::vector<RegionRow> rows;
};

// Built once, on first call. The order of blocks, and of rows within a block, becomes the
// iteration order of REGION_MAPPING.
const std::vector<RegionBlock>& region_blocks() {
  static const std::vector<RegionBlock> blocks = {
      {kRowByRow,
       {
           {"euplus", {"eup", "euplus", "europe", "european", "europeplus"}},
           {"eu", {"eu"}},
           {"asia", {"asia"}},
           {"africa", {"africa"}},
           {"oceania", {"oceania"}},
           {"exussr", {"ussr", "exussr"}},
           // "sa_group" stays as listed although normalisation removes its "_".
           {"southamerica", {"southamerica", "sa_group", "latinamerica"}},
           {"na", {"na", "northamerica", "northamerican"}},
           {"korea", {"kr", "korea", "korean", "southkorea", "korearepublic", "kor", "krkr"}},
           {"china", {"cn", "china", "chinese", "chinacn", "chn"}},
           {"japan", {"jp", "japan", "japanese", "jpn"}},
           {"univ", {"univ", "universal", "all", "global", "world"}},
       }},
      {kFirstSpellingsFirst,
       {
           {"euad", {"ad", "andorra"}},
           {"eual", {"al", "albania"}},
           {"euat", {"at", "austria"}},
           {"euax", {"ax", "aland"}},
           {"euba", {"ba", "bosnia", "bosniaandherzegovina"}},
           {"eube", {"be", "belgium"}},
           {"eubg", {"bg", "bulgaria"}},
           {"euch", {"ch", "switzerland"}},
           {"eucy", {"cy", "cyprus"}},
           {"eucz", {"cz", "czechrepublic", "czechia"}},
           {"eude", {"de", "germany", "deutschland"}},
           {"eudk", {"dk", "denmark"}},
           {"eues", {"es", "spain"}},
           {"eufi", {"fi", "finland"}},
           {"eufr", {"fr", "france"}},
           {"eugr", {"gr", "greece"}},
           {"euhr", {"hr", "croatia"}},
           {"euhu", {"hu", "hungary"}},
           {"euie", {"ie", "ireland"}},
           {"euis", {"is", "iceland"}},
           {"euit", {"it", "italy"}},
           {"euli", {"li", "liechtenstein"}},
           {"eulu", {"lu", "luxembourg"}},
           {"eumc", {"mc", "monaco"}},
           {"eume", {"me", "montenegro"}},
           {"eumk", {"mk", "macedonia", "northmacedonia"}},
           {"eumt", {"mt", "malta"}},
           {"eunl", {"nl", "netherlands"}},
           {"euno", {"no", "norway"}},
           {"eupl", {"pl", "poland"}},
           {"eupt", {"pt", "portugal"}},
           {"euro", {"ro", "romania"}},
           {"eurs", {"rs", "serbia"}},
           {"euse", {"se", "sweden"}},
           {"eusi", {"si", "slovenia"}},
           {"eusk", {"sk", "slovakia"}},
           {"eusm", {"sm", "sanmarino"}},
       }},
      {kFirstSpellingsFirst,
       {
           {"exussram", {"am", "armenia"}},
           {"exussraz", {"az", "azerbaijan"}},
           {"exussrby", {"by", "belarus"}},
           {"exussree", {"ee", "estonia"}},
           {"exussrge", {"ge", "georgia"}},
           {"exussrkg", {"kg", "kyrgyzstan"}},
           {"exussrkz", {"kz", "kazakhstan"}},
           {"exussrlt", {"lt", "lithuania"}},
           {"exussrlv", {"lv", "latvia"}},
           {"exussrmd", {"md", "moldova"}},
           {"exussrru", {"ru", "russia", "rus"}},
           {"exussrsu", {"su"}},
           {"exussrtj", {"tj", "tajikistan"}},
           {"exussrua", {"ua", "ukraine"}},
           {"exussruz", {"uz", "uzbekistan"}},
       }},
      {kFirstSpellingsFirst,
       {
           {"asiaae", {"ae", "uae", "unitedarabemirates"}},
           {"asiabh", {"bh", "bahrain"}},
           {"asiaid", {"id", "indonesia"}},
           {"asiail", {"il", "israel"}},
           {"asiaiq", {"iq", "iraq"}},
           {"asiair", {"ir", "iran"}},
           {"asiakh", {"kh", "cambodia"}},
           {"asiala", {"la", "laos"}},
           {"asiamn", {"mn", "mongolia"}},
           {"asiamy", {"my", "malaysia"}},
           {"asiaps", {"ps", "palestine"}},
           {"asiaqa", {"qa", "qatar"}},
           {"asiasa", {"sa", "saudiarabia"}},
           {"asiasg", {"sg", "singapore"}},
           {"asiath", {"th", "thailand"}},
           {"asiatr", {"tr", "turkey", "turkiye"}},
           {"asiavn", {"vn", "vietnam"}},
       }},
      {kFirstSpellingsFirst,
       {
           {"africaeg", {"eg", "egypt"}},
           {"africama", {"ma", "morocco"}},
       }},
      {kFirstSpellingsFirst,
       {
           {"oceaniaau", {"au", "australia"}},
           {"oceanianz", {"nz", "newzealand"}},
       }},
      {kRowByRow,
       {
           {"ukuk", {"gb", "uk", "unitedkingdom", "britain", "greatbritain"}},
       }},
      {kFirstSpellingsFirst,
       {
           {"ukgg", {"gg", "guernsey"}},
           {"ukgi", {"gi", "gibraltar"}},
           {"ukje", {"je", "jersey"}},
       }},
      {kRowByRow,
       {
           {"northamericaus", {"us", "usa", "unitedstates", "america"}},
           {"northamericaca", {"ca", "canada"}},
           {"northamericamx", {"mx", "mexico"}},
       }},
      {kFirstSpellingsFirst,
       {
           {"southamericaar", {"ar", "argentina"}},
           {"southamericabr", {"br", "brazil"}},
       }},
      {kRowByRow,
       {
           {"chinahk", {"hk", "hongkong"}},
       }},
  };
  return blocks;
}

// A kRowByRow block inserts each row's spellings together. A kFirstSpellingsFirst block inserts
// every row's first spelling before any later ones, so the first EU country block enters "ad",
// "al", "at", ... and then "andorra", "albania", .... A spelling entered twice would keep its
// first position and the later key.
nb::dict build_region_mapping() {
  nb::dict mapping;
  for (const RegionBlock& block : region_blocks()) {
    if (block.order == kRowByRow) {
      for (const RegionRow& row : block.rows)
        for (const char* spelling : row.spellings) mapping[spelling] = row.key;
      continue;
    }
    // front() needs at least one spelling per row, which every listed row has.
    for (const RegionRow& row : block.rows) mapping[row.spellings.front()] = row.key;
    for (const RegionRow& row : block.rows)
      for (size_t i = 1; i < row.spellings.size(); ++i) mapping[row.spellings[i]] = row.key;
  }
  return mapping;
}

// A tuple of (group, prefix, excluded-tuple) triples, in group_prefixes order.
nb::tuple build_group_prefixes() {
  nb::list groups;
  for (const GroupPrefix& g : group_prefixes()) {
    nb::list excluded;
    for (const char* key : g.excluded) excluded.append(key);
    groups.append(nb::make_tuple(g.group, g.prefix, nb::tuple(excluded)));
  }
  return nb::tuple(groups);
}

}  // namespace

// For example, the "eu" entry covers keys starting with "eu" apart from "euplus" and "eu", which
// are the "euad" to "eusm" country keys. Keys such as "korea", "china", "japan" and
// "northamericaus" fall under no entry here.
const std::vector<GroupPrefix>& group_prefixes() {
  static const std::vector<GroupPrefix> groups = {
      {"eu", "eu", {"euplus", "eu"}},
      {"exussr", "exussr", {"exussr"}},
      {"asia", "asia", {"asia"}},
      {"africa", "africa", {"africa"}},
      {"oceania", "oceania", {"oceania"}},
      {"southamerica", "southamerica", {"southamerica"}},
      {"uk", "uk", {"uk"}},
  };
  return groups;
}

// PyUnicode_Check also accepts str subclasses. Examples: "EU+ " becomes "euplus", and
// "North-America" becomes "northamerica".
nb::str normalize_region_token(nb::handle token) {
  if (!PyUnicode_Check(token.ptr())) {
    kanpr::raise(PyExc_TypeError, kanpr::pyfmt::fill(kNotTextText, token.type().attr("__name__")));
  }
  // Lower-casing and outer stripping come first; inner spaces are dropped by the replacements
  // after.
  nb::object s = token.attr("lower")().attr("strip")();
  s = s.attr("replace")("_", "").attr("replace")(" ", "").attr("replace")("-", "");
  return nb::str(s.attr("replace")("+", "plus"));
}

// For example, "Deutschland" normalises to "deutschland" and resolves to "eude". "eude" itself is
// not a spelling, so it comes back unchanged. An unknown "xyz" also comes back as "xyz", for
// set_region_internal's fallback to handle.
nb::str resolve_region_key(nb::handle token) {
  nb::str normalized = normalize_region_token(token);
  nb::object key = mod.attr("REGION_MAPPING").attr("get")(normalized, normalized);
  return nb::str(key);
}

// REGION_MAPPING must be set here before any region is resolved, because resolve_region_key reads
// it from the module on each call.
void register_region_table(nb::module_& m) {
  m.attr("REGION_MAPPING") = build_region_mapping();
  m.attr("GROUP_PREFIXES") = build_group_prefixes();
  m.def("_normalize_region_token", &normalize_region_token, nb::arg("token").none());
}

}  // namespace kanpr::r_v17
