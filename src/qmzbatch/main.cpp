// qmzbatch: queues everything waiting in a node's batch directory as one
// qmz job in the Binkley-style outbound.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/binkley.h"
#include "common/config.h"
#include "common/exit.h"
#include "common/log.h"
#include "common/misc.h"
#include "common/node.h"
#include "common/passwd.h"
#include "common/version.h"
#include "common/xalloc.h"
#include "qmzbatch/qmzbatch.h"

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

// The node whose BSY file this run holds, for the exit and signal handlers.
struct State {
  Node bsy_node;
  bool bsy_held = false;
};
State& st() {
  static State s;
  return s;
}

// The signal handler may only unlink a path formed beforehand.
char g_bsy_path[k_path_max + 1];
volatile std::sig_atomic_t g_bsy_armed = 0;
constexpr int k_fatal_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

sigset_t fatal_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : k_fatal_signals) sigaddset(&set, sig);
  return set;
}

// A run killed by cron or by the operator must not leave the node busy: the
// mailer and the other tools would keep off it until someone noticed.
extern "C" void on_fatal_signal(int sig) {
  if (g_bsy_armed) {
    g_bsy_armed = 0;
    ::unlink(g_bsy_path);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered when the handler returns: the usual death
}

void arm_signal_release(const std::string& bsy_path) {
  std::snprintf(g_bsy_path, sizeof g_bsy_path, "%s", bsy_path.c_str());
  g_bsy_armed = 1;
  for (int sig : k_fatal_signals) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // e.g. SIGHUP under nohup stays ignored
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

// Frees the node once; a signal arriving meanwhile waits until it is done, so
// the handler never removes a BSY file that another process took since.
void release_bsy(int) {
  const sigset_t set = fatal_signal_set();
  sigset_t old;
  ::sigprocmask(SIG_BLOCK, &set, &old);
  g_bsy_armed = 0;
  if (st().bsy_held) {
    st().bsy_held = false;
    bink_bsy_delete(st().bsy_node);
  }
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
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
  talvern_exit(0);
}

[[noreturn]] void short_usage() {
  std::fprintf(stderr, "usage: %s [-options] node\n", k_program);
  std::fprintf(stderr, "       %s --help  for more information\n", k_program);
  talvern_exit(64);
}

}  // namespace

int main(int argc, char** argv) {
  log_program(k_program);
  xalloc_install_new_handler();
  cf_initialize();

  std::string batch_dir = "batch";
  std::optional<std::string> outbound, flavour, config, spool, libdir, addr, uplink;
  int grade = 0;
  int wait_bsy = 0;

  int c;
  while ((c = getopt_long(argc, argv, "b:B:F:g:wvhc:S:L:a:u:", long_options, nullptr)) != -1) {
    switch (c) {
      case 'b': batch_dir = optarg; break;
      case 'B': outbound = optarg; break;
      case 'F': flavour = optarg; break;
      case 'g': grade = (optarg[0] >= 'a' && optarg[0] <= 'z') ? optarg[0] : 0; break;
      case 'w': wait_bsy = 1; break;
      case 'v': ++verbose; break;
      case 'h': usage();
      case 'c': config = optarg; break;
      case 'S': spool = optarg; break;
      case 'L': libdir = optarg; break;
      case 'a': addr = optarg; break;
      case 'u': uplink = optarg; break;
      default: short_usage();
    }
  }

  // The library directory resolves "%L" in the file names read, and must
  // also win over a libdir line of the file.
  if (libdir) cf_set_libdir(*libdir);
  cf_read_config_file(config ? std::string_view(*config) : std::string_view(k_default_config));
  if (outbound) cf_s_outbound(*outbound);
  if (libdir) cf_set_libdir(*libdir);
  if (spool) cf_set_spooldir(*spool);
  if (addr) cf_set_addr(*addr);
  if (uplink) cf_set_uplink(*uplink);
  cf_debug();

  struct Key {
    const char* name;
    std::string_view* setting;
  };
  const Key keys[] = {
      {"QMZBatchArc", &arc_prog},     {"QMZBatchArcV", &arc_prog_v},
      {"QMZBatchArcExt", &arc_ext},   {"QMZBatchArcCmd", &arc_cmd},
      {"QMZDataFlav", &data_flav},
  };
  for (const Key& key : keys) {
    std::optional<std::string_view> value = cf_get_string(key.name, true);
    if (!value) {
      log("ERROR: %s: %s definition missing", k_default_config, key.name);
      talvern_exit(1);
    }
    *key.setting = *value;
    debug(8, "config: %s %s", key.name, std::string(*value).c_str());
  }

  if (optind >= argc) {
    log("expecting FTN address");
    short_usage();
  }
  Node node;
  if (asc_to_node(argv[optind], node, 0) != 0) {
    log("invalid FTN address %s", argv[optind]);
    short_usage();
  }
  ++optind;

  passwd_init();

  // Without an outbound for the zone no BSY file can exist, and "busy"
  // would mislead the operator.
  if (!cf_zones_out(node.zone)) {
    log("qmz: no configured outbound for zone %d", node.zone);
    talvern_exit(65);
  }
  // A BSY name too long to form would look like a busy node; the job's own
  // paths lie beside it, so refuse it as an over-long job path.
  if (!bink_out_name(node)) {
    log("qmz: path too long: %sbsy", bink_out_name_full(node)->c_str());
    talvern_exit(71);
  }
  if (bink_bsy_create(node, wait_bsy) != 0) talvern_exit(2);
  st().bsy_node = node;
  st().bsy_held = true;
  arm_signal_release(*bink_out_name(node) + "bsy");
  exit_handler(release_bsy);

  int result = qmz(node, arc_ext, arc_cmd, flavour ? std::string_view(*flavour) : data_flav,
                   grade, batch_dir);

  release_bsy(result);
  talvern_exit(result);
}
