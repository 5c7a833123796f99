// Every module of the package library as at program start: one list, shared
// by the unit tests and the fuzz targets, so a new module is added once.
#pragma once

#include "common/address.h"
#include "common/binkley.h"
#include "common/charset.h"
#include "common/config.h"
#include "common/exit.h"
#include "common/gettime.h"
#include "common/hosts.h"
#include "common/log.h"
#include "common/passwd.h"
#include "common/rfcaddr.h"
#include "common/xstrtok.h"

namespace talvern_test {

inline void reset_library_state() {
  talvern::cf_reset_state();
  talvern::log_reset_state();
  talvern::xstrtok_reset_state();
  talvern::exit_reset_state();
  talvern::gettime_reset_state();
  talvern::passwd_reset_state();
  talvern::binkley_reset_state();
  talvern::hosts_reset_state();
  talvern::rfcaddr_reset_state();
  talvern::address_reset_state();
  talvern::charset_reset();
  talvern::verbose = 0;
  talvern::no_debug = 0;
}

}  // namespace talvern_test
