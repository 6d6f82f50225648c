// Single-image recognition routes: an upload, base64 text in a JSON body or
// the raw request body, each with its make/model/colour twin.
#include <nanobind/stl/string.h>

#include <memory>

#include "routes.hpp"

namespace kanpr::server_app {

// Failure handling shared by every single-image route: an HTTP refusal, and
// a client that left before its image was read, pass through; any other
// error is counted, logged under the route's prefix and answered as the
// failure record.
nb::object recognition_answer(nb::object work, std::string prefix) {
  // On success, the processing result becomes an ANPRResponse through the module's
  // _build_response.
  nb::object answered = aio::then(std::move(work), [](nb::object result) {
    return aio::value(mod.attr("_build_response")(result));
  });
  // Any Exception from the client lookup, the read, the size check, the processing or the response
  // building lands here.
  return aio::on_error(std::move(answered), PyExc_Exception,
                       [prefix = std::move(prefix)](nb::python_error& err) -> aio::Next {
                         // Rethrowing keeps the refusal's own status and lets a departed client
                         // end the request without an error record.
                         if (is_http_error(err) || is_client_disconnect(err)) throw err;
                         nb::object text = nb::str(err.value());
                         // Each failure adds to error_count. The log line has its control
                         // characters escaped, but the answer carries the raw text.
                         count("error_count");
                         log(nb::str(prefix.c_str()) + escape_controls(text), "error");
                         return aio::value(mod.attr("_error_response")(text));
                       });
}

namespace {

// One route's names: its handler name, its path, the description for the API docs (nullptr for
// none) and the prefix of its error log lines.
struct Form {
  const char* handler;
  const char* path;
  const char* description;
  const char* prefix;
};

// Each table is indexed by the mmc flag: entry 0 is the plain route and entry 1 the
// make/model/colour route.
constexpr Form kUpload[2] = {{"anpr_file", "/api/anpr", nullptr, "ANPR error: "},
                             {"anpr_mmc_file", "/api/anpr/mmc", nullptr, "ANPR+MMC error: "}};
constexpr Form kBase64[2] = {
    {"anpr_base64", "/api/anpr/base64",
     "Detect plates from a base64-encoded image (local only, no MMC).", "ANPR base64 error: "},
    {"anpr_mmc_base64", "/api/anpr/mmc/base64",
     "Detect plates and MMC from a base64-encoded image.", "ANPR+MMC base64 error: "}};
constexpr Form kBinary[2] = {
    {"anpr_binary", "/api/anpr/binary",
     "Detect plates from raw binary image data (local only, no MMC).", "ANPR binary error: "},
    {"anpr_mmc_binary", "/api/anpr/mmc/binary", "Detect plates and MMC from raw binary image data.",
     "ANPR+MMC binary error: "}};

// Takes the client address, reads the image with `read` (a step that gives
// its bytes), hands them to process_image and answers.
nb::object recognise(aio::Step read, nb::object request, nb::object region, int use_mmc,
                     nb::object store, nb::object source, const char* prefix) {
  // Shared between two steps: the first step sets it, a later step reads it. Each lambda holds a
  // copy of the pointer.
  auto client = std::make_shared<nb::object>();
  // Starting from a ready None makes the client lookup the first step, so its errors take the same
  // failure path as the rest.
  nb::object work = aio::then(aio::ready(nb::none()), [client, request](nb::object) {
    *client = client_host(request);
    return aio::value(nb::none());
  });
  // The read step receives the None and yields the image bytes.
  work = aio::then(std::move(work), std::move(read));
  work = aio::then(std::move(work), [=](nb::object image) {
    // The size is checked on the bytes actually read, whatever size was reported earlier.
    check_image_size(nb::len(image));
    nb::object cleaned = clean_source(source);
    // Waits for the executor future that runs process_image, with the source already cleaned.
    return aio::wait_for(run_process_image(image, *client, region, use_mmc, store, cleaned));
  });
  return recognition_answer(std::move(work), prefix);
}

// The base64 text decoded leniently (characters outside the alphabet are
// skipped); a text that decodes beyond the image limit is refused undecoded.
nb::object decode_base64(nb::handle text) {
  // Only str input is measured before decoding. A decoding error raised here reaches
  // recognition_answer as a failure record.
  if (nb::isinstance<nb::str>(text) && base64_beyond_limit(text)) refuse(kImageTooLarge);
  return mod.attr("base64").attr("b64decode")(text);
}

void add_upload(nb::handle app, bool mmc) {
  // The bool indexes the table, so mmc=true picks the MMC form.
  const Form& f = kUpload[mmc];
  aio::EndpointSpec ep;
  ep.name = f.handler;
  // File(...) makes the image a required multipart field. region is an optional form field that
  // defaults to None.
  ep.params.push_back(param("image", mod.attr("UploadFile"), mod.attr("File")(nb::ellipsis())));
  ep.params.push_back(param("region", optional_type(builtin("str")), mod.attr("Form")(nb::none())));
  ep.params.push_back(param("request", mod.attr("Request")));
  add_recognition_route(app, mmc, f.path, std::move(ep), f.description, true,
                        [mmc, prefix = f.prefix](nb::args args, nb::kwargs kw) {
                          // Positions follow the parameter order: image 0, region 1, request 2,
                          // then store 3 and source 4, which add_recognition_route appends.
                          nb::object image = aio::argument(args, kw, 0, "image");
                          aio::Step read = [image](nb::object) {
                            // When the multipart parser reports a size, an oversized upload is
                            // refused before its contents are read.
                            nb::object size = nb::getattr(image, "size", nb::none());
                            if (!size.is_none()) check_image_size(nb::cast<Py_ssize_t>(size));
                            return aio::wait_for(image.attr("read")());
                          };
                          return recognise(std::move(read), aio::argument(args, kw, 2, "request"),
                                           aio::argument(args, kw, 1, "region"), mmc,
                                           aio::argument(args, kw, 3, "store"),
                                           aio::argument(args, kw, 4, "source"), prefix);
                        });
}

void add_base64(nb::handle app, bool mmc) {
  const Form& f = kBase64[mmc];
  aio::EndpointSpec ep;
  ep.name = f.handler;
  // The JSON body model carries both image and region, so region is read from the body rather than
  // from its own parameter.
  ep.params.push_back(param("data", mod.attr("Base64ImageRequest")));
  ep.params.push_back(param("request", mod.attr("Request")));
  add_recognition_route(
      app, mmc, f.path, std::move(ep), f.description, true,
      [mmc, prefix = f.prefix](nb::args args, nb::kwargs kw) {
        nb::object data = aio::argument(args, kw, 0, "data");
        aio::Step read = [data](nb::object) {
          return aio::value(decode_base64(data.attr("image")));
        };
        return recognise(std::move(read), aio::argument(args, kw, 1, "request"),
                         data.attr("region"), mmc, aio::argument(args, kw, 2, "store"),
                         aio::argument(args, kw, 3, "source"), prefix);
      },
      &kImageJsonBodyLimit);
}

void add_binary(nb::handle app, bool mmc) {
  const Form& f = kBinary[mmc];
  aio::EndpointSpec ep;
  ep.name = f.handler;
  ep.params.push_back(param("request", mod.attr("Request")));
  // region is a plain parameter, not a form field, because the body is the image itself.
  ep.params.push_back(param("region", optional_type(builtin("str")), nb::none()));
  add_recognition_route(
      app, mmc, f.path, std::move(ep), f.description, true,
      [mmc, prefix = f.prefix](nb::args args, nb::kwargs kw) {
        nb::object request = aio::argument(args, kw, 0, "request");
        aio::Step read = [request](nb::object) {
          // The stream is read with kImageBodyLimit as the cap, and the request headers are passed
          // along.
          return aio::wait_for(
              read_capped(request.attr("stream")(), request.attr("headers"), kImageBodyLimit));
        };
        return recognise(std::move(read), request, aio::argument(args, kw, 1, "region"), mmc,
                         aio::argument(args, kw, 2, "store"), aio::argument(args, kw, 3, "source"),
                         prefix);
      });
}

}  // namespace

// Adds the upload, base64 and binary routes for one mmc flag.
void add_single_image_routes(nb::handle app, bool mmc) {
  add_upload(app, mmc);
  add_base64(app, mmc);
  add_binary(app, mmc);
}

}  // namespace kanpr::server_app
