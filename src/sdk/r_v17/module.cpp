// placeholder: engines helper replaces this file
#include <nanobind/nanobind.h>

#include "region_table.hpp"

NB_MODULE(kestrova_anpr_r_v17, m) { register_region_table(m); }
