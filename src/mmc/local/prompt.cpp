// The instruction sent with every picture, kept enciphered in the module and
// deciphered with a key derived at run time. It only keeps the text out of
// the plain module data; it protects nothing of the user's.
//
// To change the text: seal it with kestrova_lumen.kt_lumen(key).encrypt_string
// where key is kt_anpr_mmc_local._kmix() (tools/seal_texts.py does this).
#include <cstdint>
#include <string>

#include "backend.hpp"

namespace kanpr::mmc_local {
namespace {

constexpr const char* kEnc =
    "wNfUCIY1-iWxkkXicDNEqFgi1qBh9NdeYZggvtpSqAbmw9JGNxyBh8J8F0s_3BGjSzV540Z-ulYKyZuYO1s0LzCN"
    "hOHZJl9Xp_KGnR4o9v9hxiU3iR-Ql2Ylds84jaj00yCiRXU1bwnu56Gk3eUzln6_emPZJaZ3aJrgj7gNRQLJU5Zz"
    "40bP4886swMY4OvkXzj81gRtMuR35wS_3Pq9NObZRD8-lNUu8nv52xgI0Z_X2TpVHFHuWFkIny0bpwZKNKM818ed"
    "pTTOEseFoKAHj6VHoQOaPSe3qQMsEAACgm1YXHJtJtr0E04opqlDoXHcB1JRzIbkXnBC5cY-Bpd9MfD8T-BwwL88"
    "duWqjdjhMFaAAApt_APfskOyykJx4Eg23k-zXXgyE3iUYpj6XOFghf9k6EM9Lxdfkfp5fGwd7taup3nmcpAW42iR"
    "zsvqr-HrZK7bxUOEPOnnuLplbt7rKIVPJmEPiiXSRR3XCP4O9GkcbXbe-Mtnt3kSnpitHHeK50eJx33ChyIzuLIh"
    "ohPfVxrcX5cVPGCUzH9A4wL8uO2jNuwx2gBXwSZvFZfMdXgU7e3CtsfWl3w0HDbVBUj8pZFXaED412QZO-B8fiZE"
    "DvahIGTn8YdKVj5INnFzRvD31MP8Id-Mr9sMuYPC8trajP5H-sI1YsjabTZ39UZfeyFuXJ7PEHBbxqsMFc5Ihj91"
    "hln-Yv3EriAp5ro_DoMCUK_AC-tTCf7XQVjbK0nCH-6b14t0hBjFug02_i7fIZEX88_Pbznf8hYa9i0ywxQ5JX7C"
    "1CerJ02CJmtYoPa3lRgD6_yizsKOIH1vjXfGzC_SgL6G6B3bnwWFfKutp6NASJ0SnCd1puSYd2so3Ye1tM00gWf2"
    "onT7BFjEcehGMN5aQhG9M4q4pwbtqGkLprl6SceOrZXui1wRhdaVi4zEtJZWgLlZtd2Dbl17Nkq6oIxAbGCDr0_7"
    "_COfFk7_HbcgBS4NcRMYglTDMrQAaq6y8vAxbCNtw0WgCQPSugJrbEpOqdeGcwO84Ohz9kHTiqgR_zUiQPeqczCL"
    "XItxNH5Yv0OK3nhJSAw0DjXvU5obVmOeCxjhxr8ha1tMQC1DwYQPvIbgvZ3w01aWlh2qHuztFGBDHehsOylOA0jN"
    "Bjaocc5WkuaqUIS2GL2DXbMie-GgN_k7mTy-X0jKxPs5-TR8wkMsILdwVZd6NsdRrJIHQQkdvt-It3sQHjIz1H-h"
    "CcC0hN7KOBNL0QtbZ0rAeJJiYVHkihst8_kZxvEZ6Wdog5RyMp-shGpNNRMiPeiBsPTKzeu7QTfYZEJ4-oJX7s8F"
    "eCyTAUwoVQm9ta8-Tdpvizb38SAmyZZlPDxJhA5Of2L63NV9M-l3FLyD89VdggClsFMKz4uFlsyC6EPsiaiNZUfY"
    "Za2hkD85H1Xxp3Z1D4pvAJctd5lrhWUHvs4TUhqfe41KimgwPhMiNaiAchUpVh8Wv-fNV7DxESlLCVwK0N1ozVrM"
    "N7__VJiYsqUNX1eVAQhuQC3tt7kGi7gpr3M_vBnU9YjTreT6L7xX8qgP5YA9R80WkW8JSbk5PkZAT50=";

}  // namespace

nb::object kmix() {
  std::uint32_t lcg = 0x4B455354u;
  std::uint32_t xs = 0x9E3779B9u;
  std::string seq(128, '\0');
  for (int i = 0; i < 128; ++i) {
    lcg = lcg * 1103515245u + 12345u;
    xs ^= xs << 13;
    xs ^= xs >> 17;
    xs ^= xs << 5;
    seq[i] = static_cast<char>((i * 29 + 7) ^ (lcg >> 16) ^ xs);
  }
  nb::object digest = mod.attr("hashlib").attr("sha512")(nb::bytes(seq.data(), seq.size()));
  return digest.attr("hexdigest")();
}

void register_prompt(nb::module_& m) {
  m.attr("_ENC") = kEnc;
  nb::list fields;
  for (const char* name :
       {"make", "model", "color", "type", "plate", "plate_nation", "vehicle_side"}) {
    fields.append(name);
  }
  m.attr("_FIELDS") = nb::tuple(fields);
}

}  // namespace kanpr::mmc_local
