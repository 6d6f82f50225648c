"""Seals the built-in texts of the make/model/colour modules with their
run-time keys and prints the tokens to paste into the sources.

Usage (after a developer build):
    PYTHONPATH=build/stage .venv/bin/python tools/seal_texts.py
"""

from kestrova_anpr import kestrova_anpr_mmc as cloud
from kestrova_anpr import kestrova_anpr_mmc_local as local
from kestrova_lumen import kt_lumen

# The instruction sent with every vehicle picture (src/mmc/local/prompt.cpp).
INSTRUCTION = (
    "You see a photo of a road vehicle, cut out around one licence plate. Describe the vehicle "
    "that carries the plate nearest the centre of the picture. Answer with one JSON object and "
    "nothing else, with exactly these keys: "
    '"make" (manufacturer, e.g. "Toyota"), '
    '"model" (model name, e.g. "Corolla"), '
    '"color" (main body colour in plain English, e.g. "white"), '
    '"type" (one of "car", "suv", "van", "pickup", "truck", "bus", "motorcycle", "other"), '
    '"plate" (the characters printed on the plate, without spaces; "" when unreadable), '
    '"plate_nation" (ISO 3166-1 alpha-2 code of the country that issued the plate, e.g. "DE"), '
    '"vehicle_side" ("front" or "rear": the side of the vehicle facing the camera). '
    'For every key add the key followed by "_conf" with your confidence as a number from 0.0 to 1.0. '
    'Write "unknown" for any value you cannot tell, with confidence 0.0. Example: '
    '{"make": "Toyota", "make_conf": 0.92, "model": "Corolla", "model_conf": 0.71, '
    '"color": "white", "color_conf": 0.95, "type": "car", "type_conf": 0.9, '
    '"plate": "AB123CD", "plate_conf": 0.84, "plate_nation": "FR", "plate_nation_conf": 0.66, '
    '"vehicle_side": "rear", "vehicle_side_conf": 0.93}'
)

# The cloud service (src/mmc/cloud/tokens.cpp): secret header name, then address.
SECRET_HEADER = "X-KT-MMC-Secret"
SERVICE_ADDRESS = "https://mmc.kestrova.invalid/v1/mmc/anpr"


def main():
    local_key = local.kt_anpr_mmc_local._kmix()
    cloud_key = cloud._rtk_key()
    print("_ENC =", kt_lumen(local_key).encrypt_string(INSTRUCTION))
    print("token 0 =", kt_lumen(cloud_key).encrypt_string(SECRET_HEADER))
    print("token 1 =", kt_lumen(cloud_key).encrypt_string(SERVICE_ADDRESS))


if __name__ == "__main__":
    main()
