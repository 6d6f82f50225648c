// Storage failures (a full disk, a file-size limit, a failing device, a
// read-only history) told apart from other errors, and answered as such:
// those a route raises, and those of an upload the framework could not
// write to its temporary file while it parsed the form.
#include <cerrno>

#include "app.hpp"
#include "kanpr/pyfmt.hpp"

namespace kanpr::server_app {
namespace {

// SQLite's primary result codes for a file it could not write or open (the
// low byte of an error's extended code).
constexpr long kSqliteReadOnly = 8;
constexpr long kSqliteIoError = 10;
constexpr long kSqliteFull = 13;
constexpr long kSqliteCantOpen = 14;
constexpr long kSqlitePrimaryMask = 0xff;
constexpr int kStorageErrnos[] = {ENOSPC, EFBIG, EDQUOT, EIO, EROFS};

bool is_sqlite_storage_error(nb::handle exc) {
  nb::object code = nb::getattr(exc, "sqlite_errorcode", nb::none());
  if (!nb::isinstance<nb::int_>(code)) return false;
  const long primary = nb::cast<long>(code) & kSqlitePrimaryMask;
  return primary == kSqliteReadOnly || primary == kSqliteIoError || primary == kSqliteFull ||
         primary == kSqliteCantOpen;
}

bool is_file_storage_error(nb::handle exc) {
  if (!nb::isinstance(exc, nb::handle(PyExc_OSError))) return false;
  nb::object code = exc.attr("errno");
  if (!nb::isinstance<nb::int_>(code)) return false;
  const int value = nb::cast<int>(code);
  for (int storage : kStorageErrnos)
    if (value == storage) return true;
  return false;
}

// What went wrong, without the file's path: SQLite's own text, or the
// system's for a file error ("No space left on device").
nb::object problem_of(nb::handle exc) {
  if (is_file_storage_error(exc)) {
    nb::object text = exc.attr("strerror");
    if (nb::isinstance<nb::str>(text)) return text;
  }
  return nb::str(exc);
}

// 503 naming what failed.
nb::object storage_answer(nb::handle exc) {
  nb::dict body;
  body["detail"] = pyfmt::fill(kStorageError.detail, problem_of(exc));
  return mod.attr("JSONResponse")(nb::arg("status_code") = kStorageError.status,
                                  nb::arg("content") = body);
}

// The application's handler of sqlite3.Error and OSError: a storage failure
// is answered 503 with its name; any other error goes on as it came.
nb::object answer_storage_error(nb::handle /*request*/, nb::handle exc) {
  if (!is_storage_error(exc)) raise_instance(exc);
  return storage_answer(exc);
}

// The framework turns any failure to read a form into its 400 "There was an
// error parsing the body", raised from that failure. An upload it could not
// spool to disk is the server's storage failing, not the client's body: it
// is answered as the other storage failures. Every other HTTP error goes to
// the framework's own handler (`fallback`), as before.
nb::object answer_http_error(nb::handle fallback, nb::args args, nb::kwargs kwargs) {
  nb::object exc = aio::argument(args, kwargs, 1, "exc");
  nb::object cause = exc.attr("__cause__");
  if (!cause.is_none() && is_storage_error(cause)) return aio::ready(storage_answer(cause));
  return fallback(*args, **kwargs);
}

}  // namespace

bool is_storage_error(nb::handle exc) {
  return is_sqlite_storage_error(exc) || is_file_storage_error(exc);
}

void add_storage_error_handler(nb::handle app) {
  nb::object handler =
      nb::cpp_function(&answer_storage_error, nb::arg("request").none(), nb::arg("exc"));
  app.attr("add_exception_handler")(import("sqlite3").attr("Error"), handler);
  app.attr("add_exception_handler")(nb::handle(PyExc_OSError), handler);

  // Asynchronous, as the framework's own: a plain function would be run on a
  // worker thread for every HTTP error.
  nb::object http_exception = import("starlette.exceptions").attr("HTTPException");
  aio::EndpointSpec spec;
  spec.name = "_answer_http_error";
  spec.module = kModuleName;
  nb::object fallback = app.attr("exception_handlers")[http_exception];
  app.attr("add_exception_handler")(
      http_exception, aio::endpoint(spec, aio::hold(&answer_http_error, std::move(fallback))));
}

}  // namespace kanpr::server_app
