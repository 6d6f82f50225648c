// The sign-in pages: the page of the sign-in link, which posts the link's
// token and goes on to the dashboard, and the hint that the dashboard shows
// in its place to a caller beyond the loopback without a session.
#include "access.hpp"

namespace kanpr::server_app {
namespace {

constexpr const char* kLoginPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Kestrova ANPR</title>
</head>
<body style="font-family:sans-serif;padding:2em">
<p id="m">Signing in...</p>
<script>
(function () {
  var t = new URLSearchParams(location.hash.slice(1)).get("t") || "";
  history.replaceState(null, "", location.pathname);
  fetch("/api/login", {
    method: "POST",
    headers: {"Content-Type": "application/json", "X-KT-ANPR": "1"},
    body: JSON.stringify({token: t})
  }).then(function (r) {
    if (r.ok) {
      location.replace("/");
    } else {
      document.getElementById("m").textContent =
        "Sign-in failed. On the server run: kt-anpr server token";
    }
  }, function () {});
})();
</script>
</body>
</html>
)html";

constexpr const char* kSignInHint = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Kestrova ANPR</title>
</head>
<body style="font-family:sans-serif;padding:2em">
<h2>Kestrova ANPR Server</h2>
<p>This server is reachable from the network, so the dashboard needs a sign-in link.</p>
<p>On the server, run <code>kt-anpr server token</code> and open the link it prints.</p>
</body>
</html>
)html";

}  // namespace

void register_sign_in_pages(nb::module_& m) {
  m.attr("_LOGIN_PAGE") = kLoginPage;
  m.attr("_SIGN_IN_HINT") = kSignInHint;
}

}  // namespace kanpr::server_app
