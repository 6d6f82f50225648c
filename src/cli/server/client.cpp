// The console's HTTP client to a server of this system: the base address from
// --host and --port, one request with a multipart or JSON body or none, and
// the local API token, which goes only to a server on this machine.
#include <string>

#include "kanpr/quietly.hpp"
#include "kanpr/scope.hpp"
#include "server/server.hpp"

namespace kanpr::cli {
using namespace nb::literals;

namespace {

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr long kDefaultPort = 8000;
// Bind-all addresses are reached through the loopback address.
constexpr const char* kWildcardHosts[] = {"0.0.0.0", "::", ""};
constexpr const char* kTokenHeader = "X-KT-ANPR-Token";
constexpr const char* kBoundaryPrefix = "----Boundary";
constexpr const char* kCrlf = "\r\n";

// str(value) as UTF-8; a file name that is not valid text goes out as the
// bytes it has on disk rather than stopping the upload.
std::string text_of(nb::handle value) {
  return bytes_of(nb::str(value).attr("encode")("utf-8", "surrogateescape"));
}

// A name or file name inside a quoted header parameter: quote and backslash
// escaped, line breaks percent-encoded as browsers send them, so no name can
// end the parameter or the header line.
std::string form_quoted(nb::handle text) {
  std::string out;
  for (char c : text_of(text)) {
    switch (c) {
      case '"':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

nb::bytes multipart_body(nb::handle files, nb::handle data, const std::string& boundary) {
  std::string body;
  for (nb::handle field : files) {
    nb::object part = files[field];
    body += "--" + boundary + kCrlf;
    body += "Content-Disposition: form-data; name=\"" + form_quoted(field) + "\"; filename=\"" +
            form_quoted(part[0]) + "\"" + kCrlf;
    body += "Content-Type: " + text_of(part[2]) + kCrlf + kCrlf;
    body += bytes_of(import("builtins").attr("bytes")(part[1])) + kCrlf;
  }
  if (!data.is_none() && truthy(data)) {
    for (nb::handle field : data) {
      body += "--" + boundary + kCrlf;
      body += "Content-Disposition: form-data; name=\"" + form_quoted(field) + "\"" + kCrlf + kCrlf;
      body += text_of(data[field]) + kCrlf;
    }
  }
  body += "--" + boundary + "--" + kCrlf;
  return nb::bytes(body.data(), body.size());
}

std::string new_boundary() {
  nb::object millis =
      import("builtins").attr("int")(mod.attr("time").attr("time")() * nb::int_(1000));
  return kBoundaryPrefix + text_of(millis);
}

// Whether an address belongs to this machine: a loopback or unspecified
// address, or one a socket here can bind to.
bool own_address(nb::handle text) {
  nb::object address = import("ipaddress").attr("ip_address")(text);
  if (truthy(address.attr("is_loopback")) || truthy(address.attr("is_unspecified"))) return true;
  nb::object socket = import("socket");
  nb::object family =
      socket.attr(nb::cast<int>(address.attr("version")) == 6 ? "AF_INET6" : "AF_INET");
  nb::object probe = socket.attr("socket")(family, socket.attr("SOCK_STREAM"));
  auto closer = closing(probe);
  try {
    probe.attr("bind")(nb::make_tuple(text, 0));
  } catch (nb::python_error& err) {
    if (!err.matches(PyExc_OSError)) throw;
    return false;
  }
  return true;
}

// A host on this machine: an own address, or a name whose every address is
// one. Anything that cannot be decided counts as another machine.
bool local_host(nb::handle host) {
  try {
    if (host.is_none() || !truthy(host)) return false;
    try {
      return own_address(host);
    } catch (nb::python_error& err) {
      if (!err.matches(PyExc_ValueError)) throw;  // a name, not an address
    }
    nb::object socket = import("socket");
    nb::object found =
        socket.attr("getaddrinfo")(host, nb::none(), "type"_a = socket.attr("SOCK_STREAM"));
    if (nb::len(found) == 0) return false;
    for (nb::handle entry : found) {
      nb::object address = nb::str(entry[4][0]).attr("partition")("%")[0];
      if (!own_address(address)) return false;
    }
    return true;
  } catch (nb::python_error& err) {
    if (!is_ordinary_error(err)) throw;
    return false;
  }
}

// The local API token for a request to `url`: empty for a server on another
// machine (it has its own token) and whenever the token cannot be read.
nb::object token_for(nb::handle url) {
  try {
    nb::object host = import("urllib.parse").attr("urlsplit")(url).attr("hostname");
    if (!truthy(mod.attr("_is_local_host")(host))) return nb::str("");
    return import("kestrova_anpr.kestrova_anpr_server_config").attr("local_api_token")();
  } catch (nb::python_error& err) {
    if (!is_ordinary_error(err)) throw;
    return nb::str("");
  }
}

nb::object reachable_host(nb::handle host) {
  for (const char* wildcard : kWildcardHosts) {
    if (host.equal(nb::str(wildcard))) return nb::str(kDefaultHost);
  }
  return nb::borrow(host);
}

nb::object server_base_url(nb::handle args) {
  nb::object host = nb::getattr(args, "host", nb::none());
  nb::object port = nb::getattr(args, "port", nb::none());
  if (!truthy(host) || !truthy(port)) {
    LocalServer local = local_server();
    if (!truthy(host)) host = local.running ? local.host : nb::str(kDefaultHost);
    if (!truthy(port)) port = local.port;
  }
  return nb::str("http://") + url_host(host) + nb::str(":") + nb::str(port);
}

nb::object server_api(nb::handle url, nb::handle method, nb::handle data, nb::handle files,
                      double timeout) {
  nb::dict headers;
  nb::object body = nb::none();
  nb::object verb = nb::borrow(method);
  if (!files.is_none() && truthy(files)) {
    std::string boundary = new_boundary();
    body = multipart_body(files, data, boundary);
    headers["Content-Type"] = "multipart/form-data; boundary=" + boundary;
    verb = nb::str("POST");
  } else if (!data.is_none() && truthy(data) &&
             (method.equal(nb::str("POST")) || method.equal(nb::str("PUT")))) {
    body = nb::str(mod.attr("json").attr("dumps")(data)).attr("encode")("utf-8");
    headers["Content-Type"] = "application/json";
  }
  nb::object token = token_for(url);
  if (truthy(token)) headers[kTokenHeader] = token;
  return fetch_json(
      import("urllib.request")
          .attr("Request")(url, "data"_a = body, "headers"_a = headers, "method"_a = verb),
      timeout);
}

}  // namespace

LocalServer local_server() {
  nb::object running = import_name(kDaemonModule, "_home_server")();
  if (!running.is_none()) return {reachable_host(running["host"]), running["port"], true};
  nb::object config = import_name(kConfigModule, "load_config")();
  nb::object server = get(config, "server", nb::dict());
  return {reachable_host(get(server, "host", nb::str(kDefaultHost))),
          get(server, "port", nb::int_(kDefaultPort)), false};
}

nb::object http_request(nb::handle url, const char* method, nb::handle body, nb::handle headers) {
  return import("urllib.request")
      .attr("Request")(url, "data"_a = body, "headers"_a = headers, "method"_a = method);
}

nb::object fetch_json(nb::handle request, double timeout) {
  nb::object urllib = import("urllib.request");
  // A direct connection: the request and its token never pass through a proxy,
  // and a redirect is a refusal like any status outside 2xx, not a new request
  // that would carry the token to another address.
  nb::object no_redirect = urllib.attr("HTTPRedirectHandler")();
  no_redirect.attr("redirect_request") = nb::cpp_function([](nb::args) { return nb::none(); });
  nb::object opener =
      urllib.attr("build_opener")(urllib.attr("ProxyHandler")(nb::dict()), no_redirect);
  nb::object answer;
  try {
    answer = opener.attr("open")(request, "timeout"_a = timeout);
  } catch (nb::python_error& err) {
    // A refusal carries the open answer; it is not read.
    if (err.matches(import("urllib.error").attr("HTTPError"))) {
      nb::object refusal = nb::borrow(err.value());
      quietly([&] { refusal.attr("close")(); });
    }
    throw;
  }
  auto closer = closing(answer);
  return mod.attr("json").attr("loads")(answer.attr("read")());
}

nb::object get(nb::handle answer, const char* key, nb::handle fallback) {
  return answer.attr("get")(key, fallback);
}

void register_server_client(nb::module_& m) {
  m.def("_server_base_url", &server_base_url, "args"_a.none());
  m.def("_server_api", &server_api, "url"_a, "method"_a = "GET", "data"_a.none() = nb::none(),
        "files"_a.none() = nb::none(), "timeout"_a = 30);
  m.def("_is_local_host", &local_host, "host"_a.none());
}

}  // namespace kanpr::cli
