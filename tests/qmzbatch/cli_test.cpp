// End-to-end runs of the built qmzbatch binary in a scratch outbound tree.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/exit.h"
#include "support/qmzbatch_fixture.h"

extern char** environ;

namespace {

using talvern::k_exit_busy;
using talvern::k_exit_failed;
using talvern::k_exit_no_setting;
using talvern::k_exit_no_zone;
using talvern::k_exit_ok;
using talvern::k_exit_unreadable;
using talvern::k_exit_usage;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace talvern_test;

// Follows getopt's own message when an option is bad, and stands alone on stderr when the node is
// missing or invalid.
const std::string k_short_usage =
    "usage: qmzbatch [-options] node\n"
    "       qmzbatch --help  for more information\n";

// Compared as a whole, so the indentation counts too: some option lines start with a tab and two
// spaces, others with ten spaces. The package version follows the build, the "4.7" is fixed text.
const std::string k_help =
    "TALVERN " TALVERN_PROJECT_VERSION
    "  qmzbatch 4.7\n"
    "\n"
    "usage:   qmzbatch [-options] node command\n"
    "\n"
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
    "\t  -u --uplink-addr Z:N/F.P     set FTN uplink address\n";

class QmzbatchCliTest : public talvern_test::QmzbatchRunTest {};

// --- command line -----------------------------------------------------------

TEST_F(QmzbatchCliTest, HelpIsWrittenByteForByte) {
  // "--he" relies on getopt_long taking an unambiguous prefix of a long option, and the last case
  // on -h being found behind the node.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"--help"}, {"--he"}, {"-v", "-h"}, {"2:2/3", "-h"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    Result r = run(args);
    EXPECT_EQ(r.code, k_exit_ok);
    EXPECT_EQ(r.err, k_help);
    EXPECT_EQ(r.out, "");
  }
  // Help ends the run before a log line is written.
  EXPECT_FALSE(exists("logs/log"));
}

// What this platform's getopt_long says of `args` (after "qmzbatch"), with
// the options that the cases below use: each C library words it its own way.
std::string getopt_message(const std::vector<std::string>& args) {
  // Owns the strings that argv points into, so it must not change once argv is filled. The first
  // word matters as well: getopt puts argv[0] in front of its messages.
  std::vector<std::string> words = {"qmzbatch"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Needs no more than what the cases trip over: "-x" and "--bogus" must stay unknown, while -c
  // and --batch-dir must be known to want an argument.
  const option long_options[] = {{"batch-dir", required_argument, nullptr, 'b'},
                                 {nullptr, 0, nullptr, 0}};
  // Parent and child share this open file across the fork, so what the child writes to descriptor
  // 2 can be read back here.
  std::FILE* capture = std::tmpfile();
  if (capture == nullptr) return "(no temporary file)";
  // In a child of its own: getopt's state starts fresh there, however each
  // C library resets it.
  std::fflush(nullptr);
  // The flush just before keeps buffered output from being copied into the child and written
  // twice. If fork fails, both branches are passed over and the text stays empty, which the caller
  // reports as a missing message.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::fileno(capture), 2);
    // The return values do not matter, as the messages on stderr are the result; an error gives
    // '?' or ':' and the loop goes on to the end of the words.
    while (getopt_long(static_cast<int>(words.size()), argv.data(), "b:c:", long_options,
                       nullptr) != -1) {
    }
    // _exit does not flush stdio, so text still buffered for stderr would be lost without this.
    std::fflush(stderr);
    ::_exit(0);
  }
  // The child must have ended before the file is read, or the message could be cut short; a signal
  // that interrupts the wait just repeats it.
  if (pid > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  std::string text;
  // The file position is shared with the child and stands behind its last byte, so reading has to
  // go back to the start.
  std::rewind(capture);
  // An int holds EOF apart from the byte 0xff, which a plain char could not.
  for (int ch; (ch = std::fgetc(capture)) != EOF;) text += static_cast<char>(ch);
  std::fclose(capture);
  return text;
}

TEST_F(QmzbatchCliTest, BadOptionsGiveGetoptMessageAndShortUsage) {
  const std::vector<std::string> cases[] = {
      {"-x", "2:2/3"},           // unknown short option
      {"--bogus", "2:2/3"},      // unknown long option
      {"2:2/3", "-c"},           // short option without its argument
      {"2:2/3", "--batch-dir"},  // long option without its argument
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    // Fed the same words as the run below, so the expected stderr is the C library's own wording
    // followed by the short usage.
    const std::string message = getopt_message(args);
    EXPECT_NE(message, "");  // the platform's getopt does complain
    Result r = run(args);
    EXPECT_EQ(r.code, k_exit_usage);
    EXPECT_EQ(r.err, message + k_short_usage);
  }
}

TEST_F(QmzbatchCliTest, NodeArgumentMissingOrInvalid) {
  struct Case {
    std::vector<std::string> args;
    std::string log;
  };
  // No node at all, one without the "/node" part, and a word that is no address; the last two are
  // quoted back in the log line.
  const Case cases[] = {
      {{"-c", cfg()}, "qmzbatch expecting FTN address\n"},
      {{"-c", cfg(), "2:2"}, "qmzbatch invalid FTN address 2:2\n"},
      {{"-c", cfg(), "fido"}, "qmzbatch invalid FTN address fido\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    // The log outlives a run, so it is removed for each case to show that case's line alone.
    fs::remove(path("logs/log"));
    Result r = run(c.args);
    EXPECT_EQ(r.code, k_exit_usage);
    EXPECT_EQ(r.err, k_short_usage);
    EXPECT_EQ(child_log(), c.log);
  }
  // A bad command line must not use up a job number, so the sequencer file has not even been
  // created.
  EXPECT_EQ(dir_entries(path("spool/seq")), std::vector<std::string>{});
}

TEST_F(QmzbatchCliTest, ConfigurationFromLibraryDirectory) {
  // No -c: "%L/config.qmz" is read from TALVERN's directory, or from -L's,
  // and -L stays in force over the file's own libdir line.
  auto lines = config_lines();
  // Names a directory that the second run must not end up with: the file is read as
  // lib2/config.qmz, and "libdir=" in the verbose output has to show lib2 all the same.
  set_key(lines, "libdir", path("elsewhere"));
  write_config(lines, "lib2/config.qmz");
  // Without arguments the run gets as far as asking for the node, which takes a configuration
  // found through TALVERN alone.
  Result r = run({}, with_env({"TALVERN=" + path("lib")}));
  EXPECT_EQ(r.code, k_exit_usage);
  EXPECT_EQ(child_log(), "qmzbatch expecting FTN address\n");

  // Eight -v bring out the "config:" lines that the checks below look for; the missing node still
  // ends the run.
  r = run({"-L", path("lib2"), "-v", "-v", "-v", "-v", "-v", "-v", "-v", "-v"});
  EXPECT_EQ(r.code, k_exit_usage);
  const std::string dirs = "config: libdir=" + path("lib2") + "  spooldir=" + path("spool") +
                           "  logdir=" + path("logs") + "\n";
  EXPECT_TRUE(has_line(r.err, dirs)) << r.err;
  for (const char* line :
       {"config: address Z2   : 2:2/1.0  Uplink: 2:2/2.0\n",
        "config: zone 2   : fidonet.org  fidonet  out\n", "config: QMZBatchArc zip -q -j %s %s/*\n",
        "config: QMZBatchArcExt .zip\n", "config: QMZDataFlav Normal\n"}) {
    EXPECT_TRUE(has_line(r.err, line)) << line;
  }
}

TEST_F(QmzbatchCliTest, EachMissingKeyEndsTheRunWithItsOwnLine) {
  const std::string before = outbound_state();
  for (const char* key :
       {"QMZBatchArc", "QMZBatchArcV", "QMZBatchArcExt", "QMZBatchArcCmd", "QMZDataFlav"}) {
    SCOPED_TRACE(key);
    std::vector<std::string> lines;
    for (const auto& l : config_lines()) {
      // The space after the key matters: dropping "QMZBatchArc " must leave the "QMZBatchArcV ",
      // "QMZBatchArcExt " and "QMZBatchArcCmd " lines in place, or the run would lack more than
      // the one key under test.
      if (!l.starts_with(std::string(key) + " ")) lines.push_back(l);
    }
    write_config(lines, "other.cfg");
    fs::remove(path("logs/log"));
    Result r = run({"-c", path("other.cfg"), "2:2/3"});
    EXPECT_EQ(r.code, k_exit_no_setting);
    // The message says "%L/config.qmz" even though the run read other.cfg through -c.
    EXPECT_EQ(child_log(),
              "qmzbatch ERROR: %L/config.qmz: " + std::string(key) + " definition missing\n");
  }
  // Compared once after the loop, so none of the five runs may have touched the outbound.
  EXPECT_EQ(outbound_state(), before);
}

TEST_F(QmzbatchCliTest, ConfigurationFileErrors) {
  const std::string before = outbound_state();
  // These runs get no settings from a file, hence no logdir either; the variable gives them a log
  // that the test can find.
  const std::string log = "LOGFILE=" + path("env.log");
  // An empty name means no configuration file, as the help text says, so the run goes on and stops
  // at the first required key instead of at an open error.
  Result r = run({"-c", "", "2:2/3"}, with_env({log}));
  EXPECT_EQ(r.code, k_exit_no_setting);
  EXPECT_EQ(child_log("env.log"),
            "qmzbatch ERROR: %L/config.qmz: QMZBatchArc definition missing\n");

  fs::remove(path("env.log"));
  // A file that is named but missing is a different failure from no file: exit code
  // k_exit_unreadable and the system's error in the log, not a missing key.
  r = run({"-c", path("missing/file"), "2:2/3"}, with_env({log}));
  EXPECT_EQ(r.code, k_exit_unreadable);
  EXPECT_EQ(child_log("env.log"), "qmzbatch ERROR: can't open " + path("missing/file") +
                                      "  (errno=2: No such file or directory)\n");

  // A directory opens, but reads as an empty configuration.
  fs::remove(path("env.log"));
  r = run({"-c", path("lib"), "2:2/3"}, with_env({log}));
  EXPECT_EQ(r.code, k_exit_unreadable);
  EXPECT_EQ(child_log("env.log"),
            "qmzbatch ERROR: can't open " + path("lib") + "  (errno=21: Is a directory)\n");
  EXPECT_EQ(outbound_state(), before);
}

// --- the job ----------------------------------------------------------------

TEST_F(QmzbatchCliTest, JobIsPackedWrittenAndAttached) {
  // The batch directory holds a.txt and b.txt at this point, as the archive's member list shows
  // below.
  Result r = run({"-c", cfg(), "2:2/3"});
  ASSERT_EQ(r.code, k_exit_ok) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(child_log(), "qmzbatch job qq000001: to 2:2/3.0 / unpack qq000001.zip\n");

  const std::string out = path("bt/out/");
  // The control file ties the job together: own and destination address on the U line, the archive
  // on F, the command on C with the archive's name filled in. There is no P line because no
  // password is set up for this node.
  EXPECT_EQ(read_file("bt/out/qq000001.qmz"),
            "# qmz 4.7\n"
            "U " +
                user_name() +
                " 2:2/1.0 2:2/3.0\n"
                "Z\n"
                "J qq000001\n"
                "F qq000001.zip\n"
                "C unpack qq000001.zip\n"
                "# EOF\n");
  // Net and node make the file name as four hex digits each, so 2:2/3 gives 00020003. The "^" asks
  // for deletion after sending, and the archive is listed before its control file.
  EXPECT_EQ(read_file("bt/out/00020003.flo"),
            "^" + out + "qq000001.zip\n^" + out + "qq000001.qmz\n");
  EXPECT_EQ(archive_members(out + "qq000001.zip"), (std::vector<std::string>{"a.txt", "b.txt"}));
  // Archive and control file are for the owner alone, while the FLO file is readable by others.
  EXPECT_EQ(mode_of(out + "qq000001.zip"), 0600);
  EXPECT_EQ(mode_of(out + "qq000001.qmz"), 0600);
  EXPECT_EQ(mode_of(out + "00020003.flo"), 0644);
  // A finished job leaves nothing of its input behind, the working directory below batch included,
  // and the BSY file is gone. The sequencer holds the last number drawn, not the next one.
  EXPECT_EQ(dir_entries(out + "batch"), std::vector<std::string>{});
  EXPECT_FALSE(exists("bt/out/00020003.bsy"));
  EXPECT_EQ(read_file("spool/seq/seq.qm"), "1\n");
}

// Up to level 6, every debug line of a job in order: the BSY file's name is
// formed, and said, for its removal as for its creation.
TEST_F(QmzbatchCliTest, DebugLinesOfAJobUpToLevelSix) {
  Result r = run({"-c", cfg(), "-vvvvvv", "2:2/3"});
  ASSERT_EQ(r.code, k_exit_ok) << r.err;
  std::istringstream in(r.err);
  std::string job_lines;
  for (std::string line; std::getline(in, line);) {
    // The dump of the configuration is left out, as it is not part of the job's own sequence.
    if (!line.starts_with("config")) job_lines += line + "\n";
  }
  const std::string out = path("bt/out/");
  // The order is the point here: the BSY file comes first and goes last, the archiver works on a
  // subdirectory named after the node, and the job is attached only after the archiver's exit code
  // is known. The FLO name is looked up twice, once before the job gets its name and once when it
  // is attached.
  EXPECT_EQ(job_lines, "node=2:2/3.0 bsy file=" + out +
                           "00020003.bsy\n"
                           "Creating BSY file " +
                           out +
                           "00020003.bsy succeeded.\n"
                           "new FLO file " +
                           out +
                           "00020003.flo\n"
                           "qmz: job=qq000001\n"
                           "qmz: ctrl=" +
                           out +
                           "qq000001.qmz\n"
                           "qmz: data=" +
                           out +
                           "qq000001.zip\n"
                           "qmz: batch=" +
                           out +
                           "batch\n"
                           "Command: zip -q -j " +
                           out + "qq000001.zip " + out +
                           "batch/.qmz.00020003/*\n"
                           "Exit code=0\n"
                           "qmzbatch job qq000001: to 2:2/3.0 / unpack qq000001.zip\n"
                           "attach mode=^ (^=delete, #=trunc)\n"
                           "attach name=" +
                           out +
                           "qq000001.zip\n"
                           "attach mode=^ (^=delete, #=trunc)\n"
                           "attach name=" +
                           out +
                           "qq000001.qmz\n"
                           "new FLO file " +
                           out +
                           "00020003.flo\n"
                           "Open FLO file in append mode\n"
                           "Locking FLO file\n"
                           "FLO file open and locking succeeded\n"
                           "node=2:2/3.0 bsy file=" +
                           out +
                           "00020003.bsy\n"
                           "Deleting BSY file " +
                           out + "00020003.bsy succeeded.\n");
}

// -a and -u also take the host-name form of an address, bare or followed by a
// zone's Internet domain; anything else is refused before the node is touched.
TEST_F(QmzbatchCliTest, OwnAddressFromHostName) {
  // The host name runs from the smallest part to the largest: p3.f5.n240.z2 is point 3 of node 5
  // in net 240, zone 2, hence 2:240/5.3 on the U line. The upper-case uplink shows that case does
  // not matter.
  Result r = run({"-c", cfg(), "-a", "p3.f5.n240.z2", "-u", "F5.N240.Z2.FIDONET.ORG", "2:2/3"});
  ASSERT_EQ(r.code, k_exit_ok) << r.err;
  EXPECT_EQ(read_file("bt/out/qq000001.qmz"),
            "# qmz 4.7\n"
            "U " +
                user_name() +
                " 2:240/5.3 2:2/3.0\n"
                "Z\n"
                "J qq000001\n"
                "F qq000001.zip\n"
                "C unpack qq000001.zip\n"
                "# EOF\n");

  for (const char* opt : {"-a", "-u"}) {
    SCOPED_TRACE(opt);
    // The numbers are well formed, but example.com is no configured zone's domain, so the whole
    // address is refused.
    r = run({"-c", cfg(), opt, "f5.n240.example.com", "2:2/3"});
    EXPECT_EQ(r.code, k_exit_usage);
    EXPECT_EQ(r.err, "Illegal FIDO address f5.n240.example.com\n");
  }
  EXPECT_FALSE(exists("bt/out/00020003.bsy"));
  // Still the number of the first, successful run: the two refused ones drew none.
  EXPECT_EQ(read_file("spool/seq/seq.qm"), "1\n");
}

TEST_F(QmzbatchCliTest, PasswordGoesIntoTheControlFileOnly) {
  // Two decoys come before the line that counts: one for another node, and one for the right node
  // whose keyword is in upper case. The password is the third word; what follows it must not reach
  // the control file.
  write_file("lib/passwd",
             "qmz 2:2/4 other\n"
             "QMZ 2:2/3 wrongcase\n"
             "qmz 2:2/3 s3cret args here\n");
  const mode_t mask = ::umask(0);  // the control file's bits do not depend on the caller's mask
  // Of the grade "good" the first letter counts, which makes the job qg000001. The umask is
  // inherited by the run, so it is put back as soon as the run is over.
  Result r = run({"-c", cfg(), "-g", "good", "-v", "-v", "-v", "2:2/3"});
  ::umask(mask);
  ASSERT_EQ(r.code, k_exit_ok) << r.err;
  EXPECT_EQ(read_file("bt/out/qg000001.qmz"),
            "# qmz 4.7\n"
            "U " +
                user_name() +
                " 2:2/1.0 2:2/3.0\n"
                "Z\n"
                "J qg000001\n"
                "F qg000001.zip\n"
                "C unpack qg000001.zip\n"
                "P s3cret\n"
                "# EOF\n");
  EXPECT_EQ(mode_of(path("bt/out/qg000001.qmz")), 0600);
  // Shows that the run was verbose enough to talk about the job, so the password's absence below
  // is not just silence.
  EXPECT_NE(r.err.find("qmz: job=qg000001\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
  EXPECT_EQ(read_file("logs/log").find("s3cret"), std::string::npos);
}

TEST_F(QmzbatchCliTest, FloFileIsPickedByExistingFileThenFlavour) {
  struct Case {
    std::string node;
    std::vector<std::string> existing;  // FLO extensions present before the run
    std::vector<std::string> args;
    std::string flo;  // relative to bt/out
  };
  // An existing FLO file beats the flavour asked for. For 2:2/20 (20 is hex 14) both clo and dlo
  // exist, so dlo is taken although Hold would make an hlo; for 2:2/21 hlo goes before clo.
  // Without an existing file the flavour decides, given as a word, a letter or an extension. A
  // point gets a directory named after its node, and its own number as eight hex digits.
  const Case cases[] = {
      {"2:2/16", {}, {}, "00020010.flo"},  // QMZDataFlav
      {"2:2/17", {}, {"-F", "hold"}, "00020011.hlo"},
      {"2:2/18", {}, {"-F", "C"}, "00020012.clo"},
      {"2:2/19", {}, {"--flavor", "DLO"}, "00020013.dlo"},
      {"2:2/20", {"clo", "dlo"}, {"-F", "Hold"}, "00020014.dlo"},
      {"2:2/21", {"clo", "hlo"}, {}, "00020015.hlo"},
      {"2:2/22", {"clo"}, {"-F", "Normal"}, "00020016.clo"},
      {"2:2/3.5", {}, {"-F", "Crash"}, "00020003.pnt/00000005.clo"},
  };
  int job = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    // Cuts the three letters of the extension but keeps the dot, "00020014.dlo" becoming
    // "00020014.", so that any extension can be appended.
    const std::string base = c.flo.substr(0, c.flo.size() - 3);
    for (const auto& ext : c.existing) write_file("bt/out/" + base + ext, "^/old/file\n");
    // The run before has emptied the batch directory, so each case needs a file of its own to
    // pack.
    write_file("bt/out/batch/x.txt", "x\n");
    std::vector<std::string> args = {"-c", cfg(), c.node};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = run(args);
    ASSERT_EQ(r.code, k_exit_ok) << r.err;
    char name[16];
    // The cases share one sequencer, so the expected job number goes up by one with each run.
    std::snprintf(name, sizeof name, "qq%06d", ++job);
    const std::string out = path("bt/out/");
    // A FLO file that was there before is appended to: its old entry has to stay in front of the
    // new ones.
    const std::string old = c.existing.empty() ? "" : "^/old/file\n";
    EXPECT_EQ(read_file("bt/out/" + c.flo),
              old + "^" + out + name + ".zip\n^" + out + name + ".qmz\n");
    EXPECT_EQ(mode_of(out + c.flo), 0644);
    for (const auto& ext : c.existing) {
      // The other FLO files of the node must be left as they were, not merely the chosen one
      // extended.
      if (base + ext != c.flo) {
        EXPECT_EQ(read_file("bt/out/" + base + ext), "^/old/file\n");
      }
    }
    EXPECT_FALSE(exists("bt/out/" + base + "bsy"));
  }
  // Job 8 is the last case, the point: the U line must carry 2:2/3.5 in full and not the address
  // of its node.
  EXPECT_NE(read_file("bt/out/qq000008.qmz").find("U " + user_name() + " 2:2/1.0 2:2/3.5\n"),
            std::string::npos);
}

// The job could never be listed: refused before a number is drawn.
TEST_F(QmzbatchCliTest, UnknownFlavourWithoutFloFileIsRefusedFirst) {
  const std::string before = outbound_state();
  // "Hlod" begins like Hold, but a longer word is not judged by its first letter the way a grade
  // is.
  for (const char* flav : {"None", "Hlod"}) {
    SCOPED_TRACE(flav);
    fs::remove(path("logs/log"));
    Result r = run({"-c", cfg(), "-F", flav, "2:2/3"});
    EXPECT_EQ(r.code, k_exit_failed);
    EXPECT_EQ(child_log(), "qmzbatch qmzbatch: unknown flavour " + std::string(flav) + "\n");
  }
  // A flavour nobody can use has to be found out before the batch is touched, and before the
  // sequencer file is made.
  EXPECT_EQ(outbound_state(), before);
  EXPECT_EQ(dir_entries(path("spool/seq")), std::vector<std::string>{});
}

TEST_F(QmzbatchCliTest, ArchiverFailureLeavesBatchAndFloAlone) {
  // The command creates the archive and then fails, so an outbound equal to the state before
  // proves that the half-made archive was removed and the batch put back.
  auto lines = config_lines("touch %s; exit 3");
  write_config(lines);
  write_file("bt/out/00020003.flo", "^/old/file\n");
  const std::string before = outbound_state();
  Result r = run({"-c", cfg(), "2:2/3"});
  EXPECT_EQ(r.code, k_exit_failed);
  EXPECT_EQ(child_log(), "qmzbatch qmz: archiver failed with exit code 3\n");
  EXPECT_EQ(outbound_state(), before);
  EXPECT_EQ(read_file("bt/out/00020003.flo"), "^/old/file\n");
}

TEST_F(QmzbatchCliTest, VerboseRunUsesTheVerboseArchiver) {
  // The plain archiver fails whatever it is given, so a run can succeed only through QMZBatchArcV,
  // which -v selects.
  auto lines = config_lines("false %s %s");
  set_key(lines, "QMZBatchArcV", k_zip);
  write_config(lines);
  EXPECT_EQ(run({"-c", cfg(), "2:2/3"}).code, k_exit_failed);
  Result r = run({"-c", cfg(), "-v", "2:2/3"});
  EXPECT_EQ(r.code, k_exit_ok) << r.err;
  // The number is 2 because the failed run had already drawn 1; a number is not given back.
  EXPECT_EQ(r.err, "qmzbatch job qq000002: to 2:2/3.0 / unpack qq000002.zip\n");
}

TEST_F(QmzbatchCliTest, ZoneWithoutOutboundChangesNothing) {
  const std::string before = outbound_state();
  // The address itself is valid. What is missing is an outbound for zone 5, and that has its own
  // exit code.
  Result r = run({"-c", cfg(), "5:5/5"});
  EXPECT_EQ(r.code, k_exit_no_zone);
  EXPECT_EQ(child_log(), "qmzbatch qmz: no configured outbound for zone 5\n");
  EXPECT_EQ(outbound_state(), before);
  EXPECT_EQ(dir_entries(path("spool/seq")), std::vector<std::string>{});
}

TEST_F(QmzbatchCliTest, FatalExitsInsideTheJobFreeTheNode) {
  const std::string before = outbound_state();
  struct Case {
    std::string name;
    int code;
    std::string log, err;
  };
  // Both failures end the run from within the job: the first while a number is drawn, the second
  // for want of an own address. Just the second one is repeated on stderr.
  const Case cases[] = {
      {"no seq directory", 72,
       "qmzbatch can't access sequencer file " + path("spool") +
           "/seq/seq.qm  (errno=2: No such file or directory)\n",
       ""},
      {"no own address", 1, "qmzbatch No FTN addresses configured.\n",
       "No FTN addresses configured.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    for (const auto& l : config_lines()) {
      // Keeps the full configuration for the first case and drops the address and uplink lines for
      // the second.
      if (c.code != 1 || !(l.starts_with("address") || l.starts_with("uplink"))) {
        lines.push_back(l);
      }
    }
    write_config(lines);
    // Works because the directory is empty: fs::remove does not take a directory with entries in
    // it.
    if (c.code == 72) fs::remove(path("spool/seq"));
    fs::remove(path("logs/log"));
    Result r = run({"-c", cfg(), "2:2/3"});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(child_log(), c.log);
    EXPECT_EQ(r.err, c.err);
    // The equal state includes the BSY file: had the exit left it behind, the node would look busy
    // to the next run.
    EXPECT_EQ(outbound_state(), before);
    // Puts back what the first case took away, so that the second fails for its own reason; for a
    // directory that exists this does nothing.
    fs::create_directories(path("spool/seq"));
  }
}

TEST_F(QmzbatchCliTest, OverlongPathIsRefusedBeforeTheArchiverRuns) {
  // The touch would leave a file named "ran" behind, the trace by which the test can tell that the
  // archiver was started.
  write_config(config_lines("touch " + path("ran") + " %s %s"));
  // A legal name for a directory by itself, but long enough to push the paths formed from it past
  // what the run accepts.
  const std::string batch(120, 'b');
  make_dir("bt/out/" + batch);
  Result r = run({"-c", cfg(), "-b", batch, "2:2/3"});
  EXPECT_EQ(r.code, k_exit_failed);
  EXPECT_EQ(child_log(), "qmzbatch qmz: path too long: " + path("bt/out/" + batch) + "\n");
  EXPECT_FALSE(exists("ran"));
  // Just the two directories: no archive, control file, FLO file or BSY file came of the refused
  // job.
  EXPECT_EQ(dir_entries(path("bt/out")), (std::vector<std::string>{"batch", batch}));
}

// An outbound so deep that the node's BSY name cannot be formed is reported
// as such, not as a busy node, and nothing is touched.
TEST_F(QmzbatchCliTest, OverlongOutboundIsRefusedBeforeTheNodeIsTaken) {
  // The same length as above, now in the zone's outbound directory, so that the first name the job
  // needs, the BSY file's, is already too long.
  const std::string zone_dir(120, 'z');
  std::vector<std::string> lines = config_lines("touch " + path("ran") + " %s %s");
  for (auto& l : lines)
    if (l.starts_with("zone ")) l = "zone 2 fidonet.org fidonet " + zone_dir;
  write_config(lines);
  make_dir("bt/" + zone_dir + "/batch");
  Result r = run({"-c", cfg(), "2:2/3"});
  EXPECT_EQ(r.code, k_exit_failed);
  EXPECT_EQ(child_log(),
            "qmzbatch qmz: path too long: " + path("bt/" + zone_dir + "/00020003.bsy") + "\n");
  EXPECT_FALSE(exists("ran"));
  // The refusal comes before a job number is drawn, not only before the archiver.
  EXPECT_FALSE(exists("spool/seq/seq.qm"));
  EXPECT_EQ(dir_entries(path("bt/" + zone_dir)), std::vector<std::string>{"batch"});
}

// The job's record is written before anything is packed: a file-size
// limit that lets the log lines through but not the record fails the job
// there, with nothing left behind.
TEST_F(QmzbatchCliTest, RecordWriteFailureUndoesTheJob) {
  write_config(config_lines("printf x > %s; : %s"));
  // The record lies next to the node's other files, under the same hex name.
  const std::string record = path("bt/out/00020003.qmp");
  const std::string line = "qmzbatch qmz: can't write " + record + "  (errno=27: File too large)\n";
  RunOptions opts;
  // The limit holds for each file separately. It has to stay above the one log line with its time
  // stamp and below the size of the record; a longer message or a shorter record would upset that
  // balance.
  opts.fsize_limit = static_cast<long>(line.size() + 64);  // the log's time stamp too
  const std::string before = outbound_state();
  Result r = run({"-c", cfg(), "2:2/3"}, opts);
  EXPECT_EQ(r.code, k_exit_failed);
  EXPECT_EQ(child_log(), line);
  EXPECT_EQ(outbound_state(), before);
}

// A restored sequencer, or a second spool directory for one outbound, must
// not overwrite a queued job, nor write through a symbolic link.
TEST_F(QmzbatchCliTest, TakenJobNamesAreSkipped) {
  // Three numbers are taken in three ways: a plain archive, a link in place of the control file
  // and a link in place of the archive. Neither link has a target, so a check that follows links
  // would take the name for free.
  write_file("bt/out/qq000001.zip", "queued archive\n");
  make_dir("elsewhere");
  fs::create_symlink(path("elsewhere/ctrl"), path("bt/out/qq000002.qmz"));
  fs::create_symlink(path("elsewhere/data"), path("bt/out/qq000003.zip"));
  Result r = run({"-c", cfg(), "-vv", "2:2/3"});
  ASSERT_EQ(r.code, k_exit_ok) << r.err;
  for (const char* job : {"qq000001", "qq000002", "qq000003"}) {
    EXPECT_NE(r.err.find("qmz: job " + std::string(job) + " exists, skipping\n"), std::string::npos)
        << job;
  }
  const std::string out = path("bt/out/");
  EXPECT_EQ(read_file("bt/out/00020003.flo"),
            "^" + out + "qq000004.zip\n^" + out + "qq000004.qmz\n");
  EXPECT_EQ(read_file("bt/out/qq000001.zip"), "queued archive\n");
  // Nothing was created through the links, neither while the names were tried nor when the job was
  // written.
  EXPECT_EQ(dir_entries(path("elsewhere")), std::vector<std::string>{});
  // Each skipped name used up a number, so the job that went through is the fourth.
  EXPECT_EQ(read_file("spool/seq/seq.qm"), "4\n");
}

TEST_F(QmzbatchCliTest, NoFreeJobNameAfterAThousandSkips) {
  // An existing control file is enough to take a name. Number 1001 would be free, but the run
  // gives up after a thousand tries.
  for (int i = 1; i <= 1000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "bt/out/qq%06d.qmz", i);
    write_file(name, "");
  }
  Result r = run({"-c", cfg(), "2:2/3"});
  EXPECT_EQ(r.code, k_exit_failed);
  EXPECT_EQ(child_log(), "qmzbatch qmz: no free job name\n");
  EXPECT_EQ(read_file("spool/seq/seq.qm"), "1000\n");
  // Giving up leaves the batch files where they were, for a later run to pack.
  EXPECT_EQ(dir_entries(path("bt/out/batch")), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_FALSE(exists("bt/out/00020003.flo"));
  EXPECT_FALSE(exists("bt/out/00020003.bsy"));
}

TEST_F(QmzbatchCliTest, GradeAndOptionOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string job;  // empty: the run is not verbose
  };
  // The first character sets the job's second letter if it is one of a to z, and anything else
  // gives q: "zebra" makes qz, while "A", "" and "1" make qq. With POSIXLY_CORRECT getopt stops at
  // the node, so -v is not seen and the job runs silently.
  const Case cases[] = {
      {{"-g", "A", "-v"}, {}, "qq000001"},
      {{"-g", "", "-v"}, {}, "qq000002"},
      {{"--grade", "zebra", "-v"}, {}, "qz000003"},
      {{"2:2/3", "-v", "-g", "1"}, {}, "qq000004"},  // options after the node
      {{"2:2/3", "-v"}, {"POSIXLY_CORRECT=1"}, ""},  // then they are extra words
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> args = {"-c", cfg()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The cases that test the order bring the node themselves; the others get it at the end.
    if (c.args.front() != "2:2/3") args.push_back("2:2/3");
    write_file("bt/out/batch/x.txt", "x\n");
    Result r = run(args, with_env(c.env));
    EXPECT_EQ(r.code, k_exit_ok);
    EXPECT_EQ(r.err, c.job.empty()
                         ? ""
                         : "qmzbatch job " + c.job + ": to 2:2/3.0 / unpack " + c.job + ".zip\n");
  }
}

TEST_F(QmzbatchCliTest, BatchNameWithShellCharactersRunsNothingExtra) {
  // Put into a shell command without quoting, this would split at the blank and the semicolon: the
  // archiver would be given "my", and "touch pwned" would run as a command of its own.
  const std::string batch = "my batch;touch pwned";
  write_file("bt/out/" + batch + "/c.txt", "gamma\n");
  // The file that a name split at the blank would hit; it must come through unchanged.
  write_file("bt/out/my", "keep\n");
  Result r = run({"-c", cfg(), "-b", batch, "2:2/3"});
  ASSERT_EQ(r.code, k_exit_ok) << r.err;
  // Looked for in two places, since a stray touch would write wherever the shell happens to be
  // working.
  EXPECT_FALSE(exists("pwned"));
  EXPECT_FALSE(exists("bt/out/pwned"));
  EXPECT_EQ(read_file("bt/out/my"), "keep\n");
  // The oddly named batch was packed and emptied, while the default one was left alone because -b
  // replaced it.
  EXPECT_EQ(dir_entries(path("bt/out/" + batch)), std::vector<std::string>{});
  EXPECT_EQ(dir_entries(path("bt/out/batch")), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(archive_members(path("bt/out/qq000001.zip")), std::vector<std::string>{"c.txt"});
}

// --- BSY files and concurrency ------------------------------------------------

TEST_F(QmzbatchCliTest, BusyNodeEndsAtOnceWithoutWait) {
  // Any existing BSY file marks the node as taken, and its text shows below that the run neither
  // removed nor rewrote a file it does not own.
  write_file("bt/out/00020003.bsy", "held elsewhere\n");
  const std::string before = outbound_state();
  Result r = run({"-c", cfg(), "2:2/3"});
  EXPECT_EQ(r.code, k_exit_busy);
  // A busy node is told by the exit code alone; without -w there is no log line.
  EXPECT_EQ(child_log(), "");
  EXPECT_EQ(read_file("bt/out/00020003.bsy"), "held elsewhere\n");
  EXPECT_EQ(outbound_state(), before);
  EXPECT_EQ(dir_entries(path("spool/seq")), std::vector<std::string>{});
}

TEST_F(QmzbatchCliTest, WaitingRunSaysSoOnceAndFinishesAfterTheHolderLetsGo) {
  write_file("bt/out/00020003.bsy", "");
  // At -vvvvv each try for the BSY file says so on stderr: after three of
  // them the run has gone on waiting past its first poll.
  Proc p = start({"-c", cfg(), "-w", "-vvvvv", "2:2/3"});
  // Reads the run's stderr afresh at each call. A line still being written does not compare equal
  // and is counted the next time; the comparison adds 1 or 0.
  auto tries = [&] {
    std::istringstream err(slurp(p.err_path));
    int n = 0;
    for (std::string line; std::getline(err, line);) {
      n += line == "Creating BSY file " + path("bt/out/00020003.bsy") + " failed.";
    }
    return n;
  };
  // Waits up to about ten seconds, 1000 times 10 ms, and stops early if the run ends, so a failing
  // run does not hold up the test.
  for (int i = 0; i < 1000 && tries() < 3 && running(p); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(tries(), 3) << slurp(p.err_path);
  EXPECT_TRUE(running(p));
  EXPECT_FALSE(exists("bt/out/00020003.flo"));
  // After at least three tries there is still one line, so the notice is not repeated with each
  // poll.
  EXPECT_EQ(child_log(), "qmzbatch node 2:2/3.0 busy, waiting\n");
  // Plays the part of the holder that is done with the node; from here on the run should get
  // through by itself.
  fs::remove(path("bt/out/00020003.bsy"));
  Result r = finish(p, 20s);
  EXPECT_EQ(r.code, k_exit_ok) << r.err;
  EXPECT_EQ(child_log(),
            "qmzbatch node 2:2/3.0 busy, waiting\n"
            "qmzbatch job qq000001: to 2:2/3.0 / unpack qq000001.zip\n");
  EXPECT_TRUE(exists("bt/out/00020003.flo"));
  EXPECT_FALSE(exists("bt/out/00020003.bsy"));
}

// A run killed while it packs (a cron time limit, the operator) ends its
// archiver with everything it started, removes the half-made job and frees
// the node; the batch stays for the next run.
TEST_F(QmzbatchCliTest, KilledRunLeavesNoJobNoChildAndNoBsy) {
  adopt_orphans();  // what the run leaves behind stays ours to end
  const std::string pids = path("pids");
  // The shell packs, then writes its own process number and that of a background sleep to "pids",
  // and only then creates "packing". In this order the list is complete once the test sees the
  // mark, and the single ">" starts it anew for each signal.
  write_config(config_lines("zip -q -j %s %s/*; echo $$ > " + pids + "; sleep 60 & echo $! >> " +
                            pids + "; touch " + path("packing") + "; wait"));
  const std::string before = outbound_state();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    // Left over from the signal before, the mark would end the wait too early.
    fs::remove(path("packing"));
    Proc p = start({"-c", cfg(), "2:2/3"});
    ASSERT_TRUE(wait_for("packing"));
    ASSERT_TRUE(exists("bt/out/00020003.bsy"));
    std::vector<pid_t> children;
    for (const auto& line : file_lines(pids)) children.push_back(std::stoi(line));
    // The shell and its sleep: killing just the direct child would leave the second one running.
    ASSERT_EQ(children.size(), 2u);
    EXPECT_TRUE(signal_run(p, sig));
    Result r = finish(p);
    // An exit status ends at 255, so a value over 1000 cannot be mistaken for one: SIGTERM, 15, is
    // expected as 1015.
    EXPECT_EQ(r.code, 1000 + sig);
    for (pid_t child : children) {
      // Gives each process about two seconds to go, as its end may come a little after that of the
      // run itself.
      for (int i = 0; i < 200 && process_alive(child); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(process_alive(child)) << child;
      // Ends a survivor after the failure is noted, so that the sleep does not outlast the test.
      if (process_alive(child)) signal_descendant(child, SIGKILL);
    }
    // The next round depends on this as well: it needs the batch files back and the node free.
    EXPECT_EQ(outbound_state(), before);
  }
}

TEST_F(QmzbatchCliTest, ConcurrentRunsForOneNodeAllLandInOrder) {
  std::vector<Proc> procs;
  for (int i = 0; i < 3; ++i) {
    // Each run packs a batch of its own, so the one thing they compete for is the node, and -w
    // makes the losers wait instead of ending as busy.
    const std::string batch = "batch" + std::to_string(i);
    write_file("bt/out/" + batch + "/f.txt", batch + "\n");
    procs.push_back(start({"-c", cfg(), "-w", "-b", batch, "2:2/3"}));
  }
  for (const auto& p : procs) EXPECT_EQ(finish(p, 40s).code, k_exit_ok);

  std::istringstream flo(read_file("bt/out/00020003.flo"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(flo, l);) lines.push_back(l);
  // Two lines for each of the three jobs; checked first because the loop below reads lines[i + 1].
  ASSERT_EQ(lines.size(), 6u);
  std::set<std::string> jobs;
  const std::string out = "^" + path("bt/out/");
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    ASSERT_TRUE(lines[i].starts_with(out) && lines[i].ends_with(".zip")) << lines[i];
    // A job name is eight characters long, two letters and six digits. Its control file must be on
    // the very next line, which fails if two runs mix their entries.
    const std::string job = lines[i].substr(out.size(), 8);
    EXPECT_EQ(lines[i + 1], out + job + ".qmz");
    jobs.insert(job);
  }
  // Which run gets which number is open, so the names are compared as a set.
  EXPECT_EQ(jobs, (std::set<std::string>{"qq000001", "qq000002", "qq000003"}));
  EXPECT_FALSE(exists("bt/out/00020003.bsy"));
}

TEST_F(QmzbatchCliTest, ConcurrentRunsForManyNodesGetDistinctJobs) {
  constexpr int k_runs = 8;
  std::vector<Proc> procs;
  for (int i = 0; i < k_runs; ++i) {
    const std::string batch = "batch" + std::to_string(i);
    write_file("bt/out/" + batch + "/f.txt", batch + "\n");
    // No -w here: the nodes differ, so each run has its own BSY file and none may find its node
    // busy. What they share is the sequencer.
    procs.push_back(start({"-c", cfg(), "-b", batch, "2:2/" + std::to_string(100 + i)}));
  }
  for (const auto& p : procs) EXPECT_EQ(finish(p).code, k_exit_ok);

  std::set<std::string> jobs;
  const std::string out = "^" + path("bt/out/");
  for (int i = 0; i < k_runs; ++i) {
    char flo[32];
    // Node 100 is hex 64, so the first FLO file is 00020064.flo and the eighth 0002006b.flo.
    std::snprintf(flo, sizeof flo, "bt/out/0002%04x.flo", 100 + i);
    const std::string text = read_file(flo);
    // Each of the two lines adds 13 characters to the prefix: eight for the job, four for the
    // extension and the line end. Checking this first makes the cut below fall on the job name.
    ASSERT_EQ(text.size(), 2 * (out.size() + 13)) << text;
    const std::string job = text.substr(out.size(), 8);
    EXPECT_EQ(text, out + job + ".zip\n" + out + job + ".qmz\n");
    // The job's control file names this run's node.
    EXPECT_NE(read_file("bt/out/" + job + ".qmz").find(" 2:2/" + std::to_string(100 + i) + ".0\n"),
              std::string::npos);
    jobs.insert(job);
  }
  // Two runs that drew the same number would make the set smaller than the count of runs.
  EXPECT_EQ(jobs.size(), static_cast<std::size_t>(k_runs));
  // Together with the distinct names this shows that the runs used up the numbers 1 to 8, with no
  // gap.
  EXPECT_EQ(read_file("spool/seq/seq.qm"), std::to_string(k_runs) + "\n");
}

}  // namespace
