// Image file names, make/model/colour data and pruning of stored detections.
#include "db.hpp"

namespace kanpr::server_db {
namespace {

// Bound values come from the tuple in update_image_paths, in this order: both paths first, then
// the id. An id that matches no row changes nothing and raises nothing.
constexpr const char* kUpdateImagePaths =
    "UPDATE detections SET image_path = ?, thumbnail_path = ? WHERE id = ?";
constexpr const char* kUpdateMmcData = "UPDATE detections SET mmc_data = ? WHERE id = ?";
// Keeps the max_entries rows with the newest timestamps and deletes all others. For example, with
// 1200 rows and max_entries 1000, the 200 oldest go; max_entries 0 empties the table.
constexpr const char* kCleanupOld =
    "DELETE FROM detections WHERE id NOT IN\n"
    "(SELECT id FROM detections ORDER BY timestamp DESC LIMIT ?)";

// Inside run_in_transaction the update joins the open transaction. Otherwise with_conn opens its
// own connection, commits and closes it.
void update_image_paths(const Database& self, nb::handle detection_id, nb::handle image_path,
                        nb::handle thumbnail_path) {
  with_conn(self, [&](nb::handle conn) -> nb::object {
    execute_commit(conn, kUpdateImagePaths,
                   nb::make_tuple(image_path, thumbnail_path, detection_id));
    return nb::none();
  });
}

void update_mmc_data(const Database& self, nb::handle detection_id, nb::handle mmc_data) {
  with_conn(self, [&](nb::handle conn) -> nb::object {
    // The value is stored as JSON text, which row_to_dict decodes on read. A value json cannot
    // encode raises inside the callback, so with_conn rolls back and nothing is written.
    nb::object text = json_dumps(mmc_data);
    execute_commit(conn, kUpdateMmcData, nb::make_tuple(text, detection_id));
    return nb::none();
  });
}

void cleanup_old(const Database& self, nb::handle max_entries) {
  with_conn(self, [&](nb::handle conn) -> nb::object {
    execute_commit(conn, kCleanupOld, nb::make_tuple(max_entries));
    return nb::none();
  });
}

}  // namespace

void register_annotations(DbClass& cls) {
  cls.def("update_image_paths", &update_image_paths, arg("detection_id"), arg("image_path"),
          arg("thumbnail_path"));
  cls.def("update_mmc_data", &update_mmc_data, arg("detection_id"), arg("mmc_data"));
  cls.def("cleanup_old", &cleanup_old, arg("max_entries") = 1000);
}

}  // namespace kanpr::server_db
