/*
 * Copies nested dicts, lists and tuples, replacing with "***" the value under any str key that
 * contains a secret word in any case. Tuples come back as lists; other values are returned as they
 * are.
 */
#include "kanpr/secrets.hpp"

#include <nanobind/stl/string.h>

#include <string>

namespace kanpr {
namespace {

constexpr const char* kMask = "***";
constexpr const char* kSecretWords[] = {"secret", "key", "token", "password", "signature"};

bool is_secret(nb::handle key) {
  if (!nb::isinstance<nb::str>(key)) return false;
  // The lower-case substring match catches 'API_Key' but also masks 'keyboard'.
  std::string lower = nb::cast<std::string>(key.attr("lower")());
  for (const char* word : kSecretWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

nb::object masked_secrets(nb::handle value) {
  if (nb::isinstance<nb::dict>(value)) {
    nb::dict out;
    for (auto [key, item] : nb::borrow<nb::dict>(value))
      out[key] = is_secret(key) ? nb::object(nb::str(kMask)) : masked_secrets(item);
    return out;
  }
  if (nb::isinstance<nb::list>(value) || nb::isinstance<nb::tuple>(value)) {
    nb::list out;
    for (nb::handle item : value) out.append(masked_secrets(item));
    return out;
  }
  return nb::borrow(value);
}

}  // namespace kanpr
