// Image-address recognition and the guard in front of every image download:
// only http(s), only public addresses (every address a name resolves to),
// the connection made to the address that was checked, no redirects, the
// body capped at the image limit and one deadline for the whole download.
#include <arpa/inet.h>
#include <nanobind/stl/string.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "kanpr/pyfmt.hpp"
#include "kanpr/truth.hpp"
#include "routes.hpp"

namespace kanpr::server_app {
namespace {

constexpr double kDownloadDeadline = 30.0;
constexpr const char* kBadStatus = "Image download failed with HTTP status {}";
constexpr const char* kNoAddress = "The image host did not resolve to any address";
constexpr const char* kTooSlow = "Image download took longer than {} seconds";
// How much of the parser's reason a malformed URL's refusal repeats: the
// reason quotes a port that is not a number as it was written.
constexpr size_t kShownReasonLength = 200;
constexpr const char* kRefusedPrefixes[] = {"localhost", "0.0.0.0", "metadata.google.internal",
                                            "169.254.169.254"};

struct Url {
  const char* handler;
  const char* path;
  const char* description;
  const char* prefix;
};
constexpr Url kUrlRoutes[2] = {
    {"anpr_url", "/api/anpr/url", "Detect plates from an image URL (local only, no MMC).",
     "ANPR URL error: "},
    {"anpr_mmc_url", "/api/anpr/mmc/url", "Detect plates and MMC from an image URL.",
     "ANPR+MMC URL error: "}};

struct Block4 {
  uint32_t net;
  int bits;
};
// Not globally reachable (RFC 6890 and the IANA registries), shared address
// space, multicast and reserved.
constexpr Block4 kRefused4[] = {
    {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
    {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0586300, 24}, {0xC0A80000, 16},
    {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4}};

struct Block6 {
  std::array<uint8_t, 4> net;  // the leading bytes are enough for these blocks
  int bits;
};
// Inside 2000::/3 (global unicast): Teredo and the other IETF protocol
// assignments, documentation, 6to4 (it embeds any IPv4 address) and the
// second documentation block.
constexpr Block6 kRefused6[] = {{{0x20, 0x01, 0x00, 0x00}, 23},
                                {{0x20, 0x01, 0x0d, 0xb8}, 32},
                                {{0x20, 0x02, 0x00, 0x00}, 16},
                                {{0x3f, 0xff, 0x00, 0x00}, 20}};

bool prefix_matches(const uint8_t* addr, const uint8_t* net, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xFF : uint8_t(0xFF << (8 - bits));
    if ((addr[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

bool public4(uint32_t a) {
  for (const Block4& b : kRefused4) {
    uint32_t mask = b.bits == 0 ? 0 : ~uint32_t(0) << (32 - b.bits);
    if ((a & mask) == b.net) return false;
  }
  return true;
}

bool public6(const uint8_t* a) {
  // Everything outside 2000::/3 is loopback, unspecified, IPv4-mapped or
  // -compatible, NAT64, unique-local, link-local, site-local or multicast.
  if ((a[0] & 0xE0) != 0x20) return false;
  for (const Block6& b : kRefused6)
    if (prefix_matches(a, b.net.data(), b.bits)) return false;
  return true;
}

// Whether `ip` (the text of an address) may be fetched from. Text that is
// not a plain address (a zone id, a name) is refused.
bool is_public_address(const std::string& ip) {
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return public4(ntohl(v4.s_addr));
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) return public6(v6.s6_addr);
  return false;
}

bool is_address(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Forms that resolvers and browsers read as IPv4 though they are not the
// dotted quad: 127.1, 2130706433, 0x7f000001, 0177.0.0.1, 0, or any name
// whose last label is a number.
bool is_numeric_host(const std::string& host) {
  in_addr v4;
  if (inet_aton(host.c_str(), &v4) != 0) return true;
  std::string last = host.substr(host.rfind('.') == std::string::npos ? 0 : host.rfind('.') + 1);
  if (last.empty()) return false;
  if (last.size() > 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return last.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
  return last.find_first_not_of("0123456789") == std::string::npos;
}

[[noreturn]] void refuse() { refuse(kInternalUrl); }

// The parts of `url`. One the parser cannot take apart (an unclosed IPv6
// bracket, a port that is no number from 0 to 65535) is refused as malformed,
// with the parser's reason, before any address is looked at.
nb::object split(nb::handle url) {
  nb::object parts;
  try {
    parts = import("urllib.parse").attr("urlsplit")(url);
    nb::object port = parts.attr("port");  // the parser checks the port only when it is read
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError) || e.matches(PyExc_UnicodeError)) throw;
    refuse(kMalformedUrl, e.value(), kShownReasonLength);
  }
  return parts;
}

void reject_internal_url(nb::handle url) {
  nb::object parts = split(url);
  std::string scheme = utf8(nb::str(parts.attr("scheme")).attr("lower")());
  nb::object hostname = parts.attr("hostname");
  std::string host = hostname.is_none() ? "" : utf8(hostname);
  if (scheme != "http" && scheme != "https") refuse();
  if (host.empty() || host.find('%') != std::string::npos) refuse();
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (is_address(host)) {
    if (!is_public_address(host)) refuse();
    return;
  }
  if (is_numeric_host(host)) refuse();
  for (const char* prefix : kRefusedPrefixes)
    if (host.rfind(prefix, 0) == 0) refuse();
}

// Every address `host` resolves to, in the resolver's order.
nb::object resolve_host(nb::handle host, nb::handle port) {
  nb::object socket = import("socket");
  nb::object infos =
      socket.attr("getaddrinfo")(host, port, nb::arg("type") = socket.attr("SOCK_STREAM"));
  nb::list addresses;
  for (nb::handle info : infos) {
    nb::object ip = info[4][0];
    if (!contains(addresses, ip)) addresses.append(ip);
  }
  return addresses;
}

// Awaits `work`, then `closer()` whatever the outcome (cancellation too), as
// `try: ... finally: await closer()` would.
nb::object closing(nb::object work, std::function<nb::object()> closer) {
  auto closed = std::make_shared<bool>(false);
  nb::object done = aio::then(std::move(work), [closer, closed](nb::object v) {
    *closed = true;
    return aio::wait_for(aio::then(closer(), [v](nb::object) { return aio::value(v); }));
  });
  return aio::on_error(
      std::move(done), PyExc_BaseException, [closer, closed](nb::python_error& err) -> aio::Next {
        if (*closed || err.matches(PyExc_GeneratorExit)) throw err;
        *closed = true;
        nb::python_error pending = err;
        return aio::wait_for(
            aio::then(closer(), [pending](nb::object) -> aio::Next { throw pending; }));
      });
}

// GET of `request` on `client`: the body, at most the image limit.
nb::object fetch(nb::object client, nb::object request) {
  auto response = std::make_shared<nb::object>();
  nb::object work =
      aio::then(client.attr("send")(request, nb::arg("stream") = true), [response](nb::object r) {
        *response = r;
        int status = nb::cast<int>(r.attr("status_code"));
        if (status < 200 || status > 299) {
          nb::object line = pyfmt::fill("{} {}", status, r.attr("reason_phrase")).attr("strip")();
          raise(PyExc_RuntimeError, pyfmt::fill(kBadStatus, line));
        }
        // The body with its content coding undone (the client offers gzip
        // and deflate); the cap holds for the decoded image.
        return aio::wait_for(
            read_capped(r.attr("aiter_bytes")(), r.attr("headers"), kImageBodyLimit));
      });
  return closing(std::move(work), [client, response]() {
    nb::object chain = aio::ready(nb::none());
    if (response->is_valid())
      chain = aio::then(std::move(chain),
                        [r = *response](nb::object) { return aio::wait_for(r.attr("aclose")()); });
    return aio::then(std::move(chain),
                     [client](nb::object) { return aio::wait_for(client.attr("aclose")()); });
  });
}

// Connects to the checked address `ip` with the Host header and TLS server
// name of the original host.
nb::object connect_checked(nb::object parts, nb::object ip) {
  nb::object httpx = import("httpx");
  std::string scheme = utf8(nb::str(parts.attr("scheme")).attr("lower")());
  std::string host = utf8(parts.attr("hostname"));
  std::string address = utf8(ip);
  nb::object port = parts.attr("port");
  int port_number = port.is_none() ? (scheme == "https" ? 443 : 80) : nb::cast<int>(port);
  std::string authority = (address.find(':') != std::string::npos ? "[" + address + "]" : address) +
                          ":" + std::to_string(port_number);
  nb::object path = parts.attr("path");
  std::string target = scheme + "://" + authority + (nb::len(path) ? utf8(path) : std::string("/"));
  std::string query = utf8(parts.attr("query"));
  if (!query.empty()) target += "?" + query;
  // The Host header is the authority as written, without any user information.
  nb::object netloc = nb::str(parts.attr("netloc")).attr("rpartition")("@")[2];

  nb::dict headers;
  headers["Host"] = netloc;
  nb::dict extensions;
  if (scheme == "https") extensions["sni_hostname"] = host;
  nb::object client =
      httpx.attr("AsyncClient")(nb::arg("timeout") = kDownloadDeadline,
                                nb::arg("follow_redirects") = false, nb::arg("trust_env") = false);
  nb::object request = client.attr("build_request")("GET", target, nb::arg("headers") = headers,
                                                    nb::arg("extensions") = extensions);
  return fetch(client, request);
}

nb::object download(nb::object url) {
  nb::object work = aio::then(aio::ready(nb::none()), [url](nb::object) {
    mod.attr("_reject_internal_url")(url);
    nb::object parts = split(url);
    std::string host = utf8(parts.attr("hostname"));
    while (!host.empty() && host.back() == '.') host.pop_back();
    nb::object port = parts.attr("port");
    if (is_address(host)) {
      nb::list one;
      one.append(nb::str(host.c_str()));
      return aio::value(nb::make_tuple(parts, one));
    }
    nb::object loop = mod.attr("asyncio").attr("get_running_loop")();
    nb::object lookup =
        loop.attr("run_in_executor")(nb::none(), mod.attr("_resolve_host"), host.c_str(),
                                     port.is_none() ? nb::object(nb::int_(0)) : port);
    return aio::wait_for(aio::then(std::move(lookup), [parts](nb::object addresses) {
      return aio::value(nb::make_tuple(parts, addresses));
    }));
  });
  work = aio::then(std::move(work), [](nb::object found) {
    nb::object parts = found[0], addresses = nb::list(found[1]);
    if (nb::len(addresses) == 0) raise(PyExc_OSError, kNoAddress);
    nb::object allowed = mod.attr("_is_public_address");
    for (nb::handle ip : addresses)
      if (!nb::cast<bool>(allowed(ip))) refuse();
    return aio::wait_for(connect_checked(parts, addresses[0]));
  });
  double deadline = nb::cast<double>(mod.attr("_DOWNLOAD_DEADLINE"));
  nb::object timed = mod.attr("asyncio").attr("wait_for")(work, deadline);
  return aio::on_error(std::move(timed), PyExc_TimeoutError,
                       [deadline](nb::python_error&) -> aio::Next {
                         raise(PyExc_TimeoutError, pyfmt::fill(kTooSlow, deadline));
                       });
}

void add_url(nb::handle app, bool mmc) {
  const Url& u = kUrlRoutes[mmc];
  aio::EndpointSpec ep;
  ep.name = u.handler;
  ep.params.push_back(param("request", mod.attr("Request")));
  add_recognition_route(
      app, mmc, u.path, std::move(ep), u.description, true,
      [mmc, prefix = u.prefix](nb::args args, nb::kwargs kw) {
        nb::object request = aio::argument(args, kw, 0, "request");
        nb::object store = aio::argument(args, kw, 1, "store");
        nb::object source = aio::argument(args, kw, 2, "source");
        auto region = std::make_shared<nb::object>(nb::none());
        nb::object work = aio::then(aio::ready(nb::none()), [request](nb::object) {
          return aio::wait_for(json_object(request));
        });
        work = aio::then(std::move(work), [region](nb::object body) {
          nb::object url = body.attr("get")("url");
          *region = body.attr("get")("region");
          if (!truthy(url)) refuse(kMissingUrl);
          if (!nb::isinstance<nb::str>(url)) refuse(kUrlNotText);
          // None (or no region at all) is the server's default region.
          if (!region->is_none() && !nb::isinstance<nb::str>(*region)) refuse(kRegionNotText);
          check_region(*region);
          return aio::wait_for(mod.attr("_download_image")(url));
        });
        work = aio::then(std::move(work), [=](nb::object image) {
          nb::object client = client_host(request);
          return aio::wait_for(
              run_process_image(image, client, *region, mmc, store, clean_source(source)));
        });
        return recognition_answer(std::move(work), prefix);
      },
      &kJsonBodyLimit);
}

}  // namespace

void add_url_route(nb::handle app, bool mmc) { add_url(app, mmc); }

void register_url_guard(nb::module_& m) {
  m.attr("_DOWNLOAD_DEADLINE") = kDownloadDeadline;
  m.def("_reject_internal_url", [](nb::handle url) { reject_internal_url(url); }, nb::arg("url"));
  m.def(
      "_is_public_address", [](const std::string& ip) { return is_public_address(ip); },
      nb::arg("ip"));
  m.def("_resolve_host", &resolve_host, nb::arg("host"), nb::arg("port"));
  m.def("_download_image", [](nb::object url) { return download(std::move(url)); }, nb::arg("url"));
}

}  // namespace kanpr::server_app
