// qmzbatch: queues everything waiting in a node's batch directory as one
// qmz job in the Binkley-style outbound.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/address.h"
#include "common/binkley.h"
#include "common/config.h"
#include "common/exit.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/misc.h"
#include "common/node.h"
#include "common/passwd.h"
#include "common/version.h"
#include "common/xalloc.h"
#include "qmzbatch/qmzbatch.h"
#include "qmzbatch/run.h"

namespace {

using namespace talvern;

constexpr const char* k_program = "qmzbatch";
constexpr const char* k_default_config = "%L/config.qmz";

const struct option long_options[] = {
    {"batch-dir", required_argument, nullptr, 'b'},
    {"binkley", required_argument, nullptr, 'B'},
    {"flavor", required_argument, nullptr, 'F'},
    {"grade", required_argument, nullptr, 'g'},
    {"wait-bsy", no_argument, nullptr, 'w'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"config", required_argument, nullptr, 'c'},
    {"spool-dir", required_argument, nullptr, 'S'},
    {"lib-dir", required_argument, nullptr, 'L'},
    {"addr", required_argument, nullptr, 'a'},
    {"uplink-addr", required_argument, nullptr, 'u'},
    {nullptr, 0, nullptr, 0},
};

// A batch directory name must stay below the zone's outbound directory: the
// job removes files from it.
bool batch_dir_ok(std::string_view dir) {
  if (dir.empty() || dir.front() == '/') return false;
  for (;;) {
    const std::size_t slash = dir.find('/');
    const std::string_view part = dir.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    dir.remove_prefix(slash + 1);
  }
}

// A year's worth of minutes is the longest a BSY file may be left to age.
constexpr int k_stale_minutes_max = 366 * 24 * 60;

// Tests shorten the waits for BSY and lock files; the program's own interval
// stays 5 seconds.
void apply_test_poll_interval() {
  const char* ms = std::getenv("TALVERN_TEST_POLL_MS");
  if (!ms) return;
  if (std::optional<std::int64_t> v = parse_decimal(ms, 60 * 1000); v && *v > 0)
    wait_poll_ms = static_cast<int>(*v);
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "TALVERN %s  %s %s\n\n", version_global().c_str(), k_program,
               version_local(k_qmzbatch_revision).c_str());
  std::fprintf(stderr, "usage:   %s [-options] node command\n\n", k_program);
  std::fputs(
      "options:  -b --batch-dir DIR           set batch directory\n"
      "          -B --binkley DIR             set Binkley-style outbound directory\n"
      "          -F --flavor FLAV             Hold | Normal | Direct | Crash\n"
      "          -g --grade G                 Grade [a-z]\n"
      "          -w --wait-bsy                Wait if bsy file exists\n"
      "\n"
      "          -v --verbose                 more verbose\n"
      "\t  -h --help                    this help\n"
      "          -c --config FILE             read config file (\"\" = none)\n"
      "\t  -L --lib-dir DIR             set lib directory\n"
      "\t  -S --spool-dir DIR           set spool directory\n"
      "\t  -a --addr Z:N/F.P            set FTN address\n"
      "\t  -u --uplink-addr Z:N/F.P     set FTN uplink address\n",
      stderr);
  talvern_exit(k_exit_ok);
}

[[noreturn]] void short_usage() {
  std::fprintf(stderr, "usage: %s [-options] node\n", k_program);
  std::fprintf(stderr, "       %s --help  for more information\n", k_program);
  talvern_exit(k_exit_usage);
}

// What the command line asks for, stored as given.
struct Options {
  std::string batch_dir = "batch";
  std::optional<std::string> outbound, flavour, config, spool, libdir, addr, uplink;
  int grade = 0;
  bool wait_bsy = false;
};

void start_up() {
  // First: memory may run out in the very next allocation.
  xalloc_install_new_handler();
  run_start();
  log_program(k_program);
  apply_test_poll_interval();
  cf_initialize();
}

// The options; -v counts at once, -h and an error end the run.
Options parse_options(int argc, char** argv) {
  Options o;
  int c;
  while ((c = getopt_long(argc, argv, "b:B:F:g:wvhc:S:L:a:u:", long_options, nullptr)) != -1) {
    switch (c) {
      case 'b': o.batch_dir = optarg; break;
      case 'B': o.outbound = optarg; break;
      case 'F': o.flavour = optarg; break;
      case 'g': o.grade = (optarg[0] >= 'a' && optarg[0] <= 'z') ? optarg[0] : 0; break;
      case 'w': o.wait_bsy = true; break;
      case 'v': ++verbose; break;
      case 'h': usage();
      case 'c': o.config = optarg; break;
      case 'S': o.spool = optarg; break;
      case 'L': o.libdir = optarg; break;
      case 'a': o.addr = optarg; break;
      case 'u': o.uplink = optarg; break;
      default: short_usage();
    }
  }
  return o;
}

// Reads the configuration, with the command line's overrides in their order.
void configure(const Options& o) {
  // The library directory resolves "%L" in the file names read, and must
  // also win over a libdir line of the file.
  if (o.libdir) cf_set_libdir(*o.libdir);
  cf_read_config_file(o.config ? std::string_view(*o.config) : std::string_view(k_default_config));
  if (o.outbound) cf_s_outbound(*o.outbound);
  if (o.libdir) cf_set_libdir(*o.libdir);
  if (o.spool) cf_set_spooldir(*o.spool);
  // -a and -u also take the host name of a node (p3.f5.n240.z2, bare or
  // with a zone's Internet domain).
  if (o.addr) cf_set_addr(cf_parse_override(*o.addr, inet_to_ftn));
  if (o.uplink) cf_set_uplink(cf_parse_override(*o.uplink, inet_to_ftn));
  cf_debug();
}

// The archiver's keys; the first one missing ends the run with 1.
JobSettings read_job_keys() {
  JobSettings settings;
  struct Key {
    const char* name;
    std::string_view* setting;
  };
  const Key keys[] = {
      {"QMZBatchArc", &settings.arc_prog},   {"QMZBatchArcV", &settings.arc_prog_v},
      {"QMZBatchArcExt", &settings.arc_ext}, {"QMZBatchArcCmd", &settings.arc_cmd},
      {"QMZDataFlav", &settings.flav},
  };
  for (const Key& key : keys) {
    std::optional<std::string_view> value = cf_get_string(key.name, true);
    if (!value) {
      log("ERROR: %s: %s definition missing", k_default_config, key.name);
      talvern_exit(k_exit_no_setting);
    }
    *key.setting = *value;
    debug(8, "config: %s %s", key.name, std::string(*value).c_str());
  }
  return settings;
}

// The node argument; missing or invalid ends the run with 64.
Node node_argument(int argc, char** argv) {
  if (optind >= argc) {
    log("expecting FTN address");
    short_usage();
  }
  Node node;
  if (asc_to_node(argv[optind], node, 0) != 0) {
    // The caller's text must not add a line to the log.
    std::string shown = argv[optind];
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    log("invalid FTN address %s", shown.c_str());
    short_usage();
  }
  return node;
}

void check_batch_dir(const std::string& dir) {
  if (batch_dir_ok(dir)) return;
  // With -v the log line is echoed to standard error already.
  if (verbose == 0) std::fprintf(stderr, "qmzbatch: bad batch directory: %s\n", dir.c_str());
  log("qmzbatch: bad batch directory: %s", dir.c_str());
  talvern_exit(k_exit_usage);
}

// QMZBsyStale in minutes, 0 when absent; not a number ends the run with 1.
int stale_bsy_minutes() {
  std::optional<std::string_view> stale = cf_get_string("QMZBsyStale", true);
  if (!stale) return 0;
  std::optional<std::int64_t> minutes = parse_decimal(*stale, k_stale_minutes_max);
  if (!minutes) {
    log("ERROR: %s: QMZBsyStale %s is not a number of minutes", k_default_config,
        std::string(*stale).c_str());
    talvern_exit(k_exit_no_setting);
  }
  debug(8, "config: QMZBsyStale %d", static_cast<int>(*minutes));
  return static_cast<int>(*minutes);
}

void load_passwords(const Node& node) {
  // The job looks up the node's qmz password only: a large file need not be kept.
  passwd_want("qmz", node);
  // A missing password file means no passwords; one that is there but cannot
  // be read would silently send jobs the receiver refuses.
  if (passwd_init() == 0 || errno == ENOENT || errno == ENOTDIR) return;
  const int err = errno;
  const std::string name = str_expand_name(cf_p_passwd());
  errno = err;
  log("$can't read password file %s", name.c_str());
  talvern_exit(k_exit_unreadable);
}

// The node's names in the outbound; a zone without one ends the run with
// 65, names too long to form with 71.
NodeOutbound node_outbound(const Node& node) {
  std::optional<NodeOutbound> ob = bink_outbound(node);
  // Without an outbound for the zone no BSY file can exist, and "busy"
  // would mislead the operator.
  if (!ob) {
    log("qmz: no configured outbound for zone %d", node.zone);
    talvern_exit(k_exit_no_zone);
  }
  // A BSY name too long to form would look like a busy node; the job's own
  // paths lie beside it, so refuse it as an over-long job path.
  if (!ob->fits()) {
    log("qmz: path too long: %sbsy", ob->base.c_str());
    talvern_exit(k_exit_failed);
  }
  return std::move(*ob);
}

void take_node(const NodeOutbound& ob, bool wait, int stale_minutes) {
  switch (run_take_node(ob, wait, stale_minutes)) {
    case NodeTake::taken: return;
    case NodeTake::busy: talvern_exit(k_exit_busy);  // someone else's: not an error
    case NodeTake::error: talvern_exit(k_exit_failed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  start_up();
  const Options opt = parse_options(argc, argv);
  configure(opt);
  JobSettings settings = read_job_keys();
  if (opt.flavour) settings.flav = *opt.flavour;
  const Node node = node_argument(argc, argv);
  check_batch_dir(opt.batch_dir);
  const int stale_minutes = stale_bsy_minutes();
  load_passwords(node);

  const NodeOutbound ob = node_outbound(node);
  take_node(ob, opt.wait_bsy, stale_minutes);
  const int result = qmz(ob, settings, opt.grade, opt.batch_dir);
  run_free_node();
  talvern_exit(result);
}
