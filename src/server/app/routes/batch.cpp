// Batch recognition: every uploaded image of one request recognised on the
// worker pool at once, one record per image, a failed image never failing
// the request.
#include <nanobind/stl/string.h>

#include "kanpr/truth.hpp"
#include "routes.hpp"

namespace kanpr::server_app {
namespace {

// An upload with no filename, or an empty one, is named by its position, so the third unnamed
// image becomes image_2.
nb::object file_name(nb::handle upload, Py_ssize_t index) {
  nb::object name = nb::getattr(upload, "filename", nb::none());
  if (name.is_none() || !nb::len(name)) return nb::str(("image_" + std::to_string(index)).c_str());
  return name;
}

nb::object failure_item(Py_ssize_t index, nb::object name, nb::object text) {
  nb::dict item;
  item["index"] = index;
  item["filename"] = name;
  item["success"] = false;
  item["error"] = text;
  return item;
}

// One image: read, process on the pool, build its item; any failure is the
// failure item and one more error in the count.
nb::object process_one(nb::object upload, Py_ssize_t index, nb::object client, nb::object region,
                       int use_mmc, nb::object store, nb::object source) {
  nb::object name = file_name(upload, index);
  // Reading starts as a step, so a read error also becomes this image's failure item.
  nb::object work = aio::then(aio::ready(nb::none()), [upload](nb::object) {
    return aio::wait_for(upload.attr("read")());
  });
  // Checked again on the bytes read, which covers uploads whose size the parser did not report.
  work = aio::then(std::move(work), [=](nb::object image) {
    check_image_size(nb::len(image));
    return aio::wait_for(run_process_image(image, client, region, use_mmc, store, source));
  });
  work = aio::then(std::move(work), [index, name](nb::object result) {
    // index, filename and success go in first, then the response model's fields are laid over
    // them. A shared key such as success takes the model's value.
    nb::object fields = mod.attr("_build_response")(result).attr("dict")();
    nb::dict item;
    item["index"] = index;
    item["filename"] = name;
    item["success"] = true;
    for (nb::handle pair : fields.attr("items")()) item[pair[0]] = pair[1];
    return aio::value(item);
  });
  // Every Exception, an HTTP refusal included, becomes a failure item and one error count, so one
  // bad image never fails the batch.
  return aio::on_error(std::move(work), PyExc_Exception, [index, name](nb::python_error& err) {
    count("error_count");
    return aio::value(failure_item(index, name, nb::str(err.value())));
  });
}

// The batch limits, judged on the sizes the multipart parser reports.
void check_batch(nb::handle images) {
  // The image count is checked before any size.
  if (nb::len(images) > kMaxBatchImages) refuse(kTooManyImages);
  size_t total = 0;
  for (nb::handle upload : images) {
    nb::object size = nb::getattr(upload, "size", nb::none());
    // An upload with no reported size is left to the check after it is read.
    if (size.is_none()) continue;
    size_t n = nb::cast<size_t>(size);
    check_image_size(n);
    total += n;
  }
  // Each image is checked alone first and the sum afterwards. Sizes not reported do not add to the
  // total.
  if (total > kMaxBatchBytes) refuse(kBatchTooLarge);
}

// Plates are counted only from successful items. total_images counts every item, failed or not.
nb::object answer(nb::handle items) {
  Py_ssize_t images = nb::len(items), plates = 0;
  for (nb::handle item : items) {
    if (!nb::cast<bool>(item["success"])) continue;
    nb::object results = item.attr("get")("results");
    if (!results.is_none()) plates += nb::len(results);
  }
  nb::dict out;
  out["total_images"] = images;
  out["total_plates"] = plates;
  out["results"] = nb::list(items);
  return out;
}

}  // namespace

void add_batch_route(nb::handle app, bool mmc) {
  nb::object builtins = import("builtins");
  aio::EndpointSpec ep;
  ep.name = mmc ? "anpr_mmc_batch" : "anpr_batch";
  // images is a required list of uploads, declared as list[UploadFile].
  ep.params.push_back(param("images",
                            builtins.attr("list").attr("__class_getitem__")(mod.attr("UploadFile")),
                            mod.attr("File")(nb::ellipsis())));
  ep.params.push_back(
      param("region", optional_type(builtins.attr("str")), mod.attr("Form")(nb::none())));
  ep.params.push_back(param("request", mod.attr("Request")));
  add_recognition_route(app, mmc, mmc ? "/api/anpr/mmc/batch" : "/api/anpr/batch", std::move(ep),
                        nullptr, false, [mmc](nb::args args, nb::kwargs kw) {
                          nb::object images = aio::argument(args, kw, 0, "images");
                          nb::object region = aio::argument(args, kw, 1, "region");
                          nb::object request = aio::argument(args, kw, 2, "request");
                          nb::object store = aio::argument(args, kw, 3, "store");
                          nb::object source = clean_source(aio::argument(args, kw, 4, "source"));
                          // These limits are checked before anything is read, so a refusal here
                          // fails the whole request.
                          check_batch(images);
                          check_region(region);
                          // Every image is read under the one region in force as the batch starts.
                          if (!truthy(region)) region = active_region();
                          // Without a request, the client is recorded as unknown.
                          nb::object client = request.is_none() ? nb::object(nb::str("unknown"))
                                                                : client_host(request);
                          // Every image's work is created before any of it is awaited. gather then
                          // waits on all of it, and each item keeps its own index.
                          std::vector<nb::object> tasks;
                          Py_ssize_t index = 0;
                          for (nb::handle upload : images)
                            tasks.push_back(process_one(nb::borrow(upload), index++, client, region,
                                                        mmc, store, source));
                          return aio::then(aio::gather(std::move(tasks)), [](nb::object items) {
                            return aio::value(answer(items));
                          });
                        });
}

}  // namespace kanpr::server_app
