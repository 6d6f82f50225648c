import hashlib
import json

import pytest

from kestrova_anpr import kestrova_anpr_r_v17 as r_v17
from kestrova_anpr import plate_regions

MAPPING = r_v17.REGION_MAPPING


def resolve(spelling):
    token = r_v17._normalize_region_token(spelling)
    return MAPPING.get(token, token)


def test_region_mapping_size_and_ends():
    assert type(MAPPING) is dict
    assert len(MAPPING) == 215
    assert len(set(MAPPING.values())) == 95
    order = list(MAPPING.items())
    assert order[0] == ("eup", "euplus")
    assert order[-2:] == [("hk", "chinahk"), ("hongkong", "chinahk")]


# Each pair is adjacent in the table's insertion order: the area rows go row by
# row, most country blocks list every country code before the other spellings.
ADJACENT = [
    ("europeplus", "eu"),
    ("oceania", "ussr"),
    ("southamerica", "sa_group"),
    ("jpn", "univ"),
    ("world", "ad"),
    ("ad", "al"),
    ("ax", "ba"),
    ("sm", "andorra"),
    ("andorra", "albania"),
    ("bosnia", "bosniaandherzegovina"),
    ("czechrepublic", "czechia"),
    ("deutschland", "denmark"),
    ("sanmarino", "am"),
    ("uz", "armenia"),
    ("russia", "rus"),
    ("rus", "tajikistan"),
    ("uzbekistan", "ae"),
    ("vn", "uae"),
    ("unitedarabemirates", "bahrain"),
    ("vietnam", "eg"),
    ("ma", "egypt"),
    ("morocco", "au"),
    ("nz", "australia"),
    ("newzealand", "gb"),
    ("greatbritain", "gg"),
    ("je", "guernsey"),
    ("jersey", "us"),
    ("america", "ca"),
    ("canada", "mx"),
    ("mexico", "ar"),
    ("br", "argentina"),
    ("brazil", "hk"),
]


# SHA-256 of json.dumps(list(REGION_MAPPING.items())): every spelling, its key and
# the insertion order, character by character.
MAPPING_DIGEST = "ed461ce956247d32f32c691c8e42f5c53de68e8b6ac1459b04c48890ad2f9829"


def test_region_mapping_digest():
    assert hashlib.sha256(json.dumps(list(MAPPING.items())).encode()).hexdigest() == MAPPING_DIGEST


def test_region_mapping_insertion_order():
    position = {spelling: i for i, spelling in enumerate(MAPPING)}
    broken = [(a, b) for a, b in ADJACENT if position[b] != position[a] + 1]
    assert broken == []


@pytest.mark.parametrize(
    "spelling,key",
    [
        (" DE ", "eude"),
        ("Germany", "eude"),
        ("DEUTSCHLAND", "eude"),
        ("EU+", "euplus"),
        ("eu plus", "euplus"),
        ("Europe", "euplus"),
        ("eu", "eu"),
        ("north-america", "na"),
        ("Korea Republic", "korea"),
        ("KR_KR", "korea"),
        ("World", "univ"),
        ("ALL", "univ"),
        ("universal", "univ"),
        ("Bosnia and Herzegovina", "euba"),
        ("czechia", "eucz"),
        ("rus", "exussrru"),
        ("su", "exussrsu"),
        ("Türkiye", "türkiye"),
        ("turkiye", "asiatr"),
        ("UAE", "asiaae"),
        ("Great Britain", "ukuk"),
        ("uk", "ukuk"),
        ("USA", "northamericaus"),
        ("Latin-America", "southamerica"),
        ("hong kong", "chinahk"),
        ("chn", "china"),
        # unknown spellings resolve to their normalised token
        ("XX", "xx"),
        ("sa_group", "sagroup"),
        ("  Foo_Bar-baz  ", "foobarbaz"),
    ],
)
def test_spellings_resolve_to_region_keys(spelling, key):
    assert resolve(spelling) == key


def test_internal_region_names_map_to_themselves():
    internal = {
        plate_regions.to_internal_region(code) for code in ("eup", "na", "kr", "cn", "jp", "univ")
    }
    assert internal == {"euplus", "na", "korea", "china", "japan", "univ"}
    assert {name: MAPPING[name] for name in internal} == {name: name for name in internal}


@pytest.mark.parametrize("token", [None, 5, b"de"])
def test_normalize_region_token_refuses_non_text(token):
    with pytest.raises(TypeError, match="region must be str"):
        r_v17._normalize_region_token(token)


# --- region aliases -----------------------------------------------------------


@pytest.mark.parametrize(
    "spelling,code,internal",
    [
        (None, "univ", "univ"),
        (" Korea-Republic ", "kr", "korea"),
        ("Korea", "kr", "korea"),
        ("KR-KR", "kr", "korea"),
        ("United_States", "na", "na"),
        ("United States", "na", "na"),
        ("MX", "na", "na"),
        ("China-CN", "cn", "china"),
        ("japanese", "jp", "japan"),
        ("EUPLUS", "eup", "euplus"),
        ("euplus", "eup", "euplus"),
        ("\tGermany\n", "eup", "euplus"),
        ("AU", "eup", "euplus"),
        ("Asia", "eup", "euplus"),
        ("Turkey", "eup", "euplus"),
        ("MA", "eup", "euplus"),
        ("gb", "eup", "euplus"),
        ("exussr", "eup", "euplus"),
        ("World", "univ", "univ"),
        # Python's own lower-casing: the Kelvin sign becomes "k"
        ("\u212aR", "kr", "korea"),
    ],
)
def test_region_aliases(spelling, code, internal):
    assert plate_regions.normalize_region_alias(spelling) == code
    assert plate_regions.to_api_region(spelling) == code
    assert plate_regions.to_internal_region(spelling) == internal


# Every spelling of the alias table, by the code it gives.
ALIASES = {
    "eup": """eu eup euplus europe european europeplus ussr exussr asia africa oceania ad al at ba
        be bg ch cy de dk es fi fr gr hr hu ie it li lu mc me mk mt nl no pl pt rs se si sk andorra
        albania austria bosnia bosniaandherzegovina belgium bulgaria switzerland cyprus germany
        denmark spain finland france greece croatia hungary ireland italy liechtenstein luxembourg
        monaco montenegro macedonia northmacedonia malta netherlands norway poland portugal serbia
        sweden slovenia slovakia am by ee ge kg kz lt lv ru su tj uz armenia belarus estonia
        georgia kyrgyzstan kazakhstan lithuania latvia russia tajikistan uzbekistan id my tr
        indonesia malaysia turkey turkiye ma morocco au australia gb uk unitedkingdom britain
        greatbritain""",
    "na": "na northamerica northamerican us ca mx usa unitedstates america canada mexico",
    "kr": "kr korea korean southkorea korearepublic kor krkr",
    "cn": "cn china chinese chinacn",
    "jp": "jp japan japanese",
    "univ": "univ universal all global world",
}


def test_alias_table_spellings():
    table = {spelling: code for code, words in ALIASES.items() for spelling in words.split()}
    assert len(table) == 146
    assert {s: plate_regions.normalize_region_alias(s) for s in table} == table
    # Spellings of the recogniser's own table that the alias table lacks stay refused.
    for missing in sorted(set(MAPPING) - set(table)):
        with pytest.raises(ValueError):
            plate_regions.normalize_region_alias(missing)


UNSUPPORTED = (
    "Unsupported region '{}'. Use a 2-letter country code (de, kr, us...), country "
    "name (germany, korea...), or region (eu, na, kr, cn, jp, univ)."
)


@pytest.mark.parametrize(
    "spelling",
    [
        "",
        "   ",
        "u.s.",
        "North\tAmerica",
        "Deutschland",
        "eu+",
        "cz",
        "xx",
        12,
        "de\udc80",
    ],
)
@pytest.mark.parametrize(
    "function", ["normalize_region_alias", "to_api_region", "to_internal_region"]
)
def test_unsupported_region_aliases(function, spelling):
    with pytest.raises(ValueError) as info:
        getattr(plate_regions, function)(spelling)
    assert str(info.value) == UNSUPPORTED.format(spelling)


def test_to_api_region_is_the_lookup_itself():
    assert plate_regions.to_api_region is plate_regions.normalize_region_alias


def test_plate_regions_exports_three_functions():
    public = sorted(name for name in dir(plate_regions) if not name.startswith("_"))
    assert public == ["normalize_region_alias", "to_api_region", "to_internal_region"]
