// One qmz job: draw a job name, pack the node's batch directory into an
// archive, write the control file the receiving system reads, and list both
// in the node's FLO file so the mailer sends (and then deletes) them.
#include "qmzbatch/qmzbatch.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "common/binkley.h"
#include "common/config.h"
#include "common/log.h"
#include "common/misc.h"
#include "common/passwd.h"
#include "common/sequencer.h"
#include "common/version.h"

namespace talvern {

std::string_view arc_prog;
std::string_view arc_prog_v;
std::string_view arc_ext;
std::string_view arc_cmd;
std::string_view data_flav;

void qmzbatch_reset_state() {
  arc_prog = arc_prog_v = arc_ext = arc_cmd = data_flav = {};
}

namespace {

bool is_shell_safe(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_': case '.': case '/': case ',': case ':': case '@':
    case '%': case '+': case '=': case '-':
      return true;
    default:
      return false;
  }
}

// Writes all of `data`, retrying short writes and interrupted calls.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Creates (or truncates) the control file readable by its owner only: it
// may carry the node's password. 0, or -1 with errno set.
int write_control_file(const std::string& path, const std::string& text, bool& opened) {
  opened = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  opened = true;
  // An existing file keeps its old bits through O_CREAT; narrow them first.
  if (::fchmod(fd, 0600) != 0 || !write_all(fd, text)) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return ::close(fd) == 0 ? 0 : -1;
}

int run_logged(const std::string& cmd) {
  debug(2, "Command: %s", cmd.c_str());
  int rc = run_system(cmd);
  debug(2, "Exit code=%d", rc);
  return rc;
}

}  // namespace

std::string shell_quote_path(std::string_view path) {
  bool safe = !path.empty();
  for (char c : path) safe = safe && is_shell_safe(c);
  if (safe) return std::string(path);
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string fill_arc_template(std::string_view tmpl, std::string_view data,
                              std::string_view batch) {
  std::string out;
  int args = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c == '%' && i + 1 < tmpl.size()) {
      char d = tmpl[i + 1];
      if (d == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (d == 's') {
        if (args == 0) out += shell_quote_path(data);
        if (args == 1) out += shell_quote_path(batch);
        ++args;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string get_user() {
  const struct passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_name == nullptr) return "root";
  return pw->pw_name;
}

std::string new_job_id(int grade) {
  long seq = sequencer("seq.qm") % 1000000;
  char name[16];
  std::snprintf(name, sizeof name, "q%c%06ld", grade ? static_cast<char>(grade) : 'q', seq);
  return name;
}

int pack_batch(std::string_view batch, std::string_view data) {
  // A log file that could not be opened leaves verbose at -1: that counts.
  std::string_view tmpl = verbose != 0 ? arc_prog_v : arc_prog;
  int rc = run_logged(fill_arc_template(tmpl, data, batch));
  if (rc != 0) {
    // Whatever the archiver left is incomplete; the batch stays for a retry.
    ::unlink(std::string(data).c_str());
    return rc;
  }
  return run_logged("rm -f " + shell_quote_path(batch) + "/*");
}

int qmz(const Node& node, std::string_view ext, std::string_view cmd, std::string_view flav,
        int grade, std::string_view batch) {
  const std::string job = new_job_id(grade);

  cf_set_zone(node.zone);
  std::optional<std::string_view> zone_out = cf_zones_out(node.zone);
  if (!zone_out) {
    log("qmz: no configured outbound for zone %d", node.zone);
    return 65;
  }

  const std::string dir = cf_p_outbound() + "/" + std::string(*zone_out) + "/";
  const std::string data_name = job + std::string(ext);
  const std::string ctrl = dir + job + ".qmz";
  const std::string data = dir + data_name;
  const std::string batch_dir = dir + std::string(batch);
  // A cut path would name another file; refuse before anything changes.
  for (const std::string* p : {&ctrl, &data, &batch_dir}) {
    if (p->size() > k_path_max) {
      log("qmz: path too long: %s", p->c_str());
      return 71;
    }
  }
  debug(2, "qmz: job=%s", job.c_str());
  debug(2, "qmz: ctrl=%s", ctrl.c_str());
  debug(2, "qmz: data=%s", data.c_str());
  debug(2, "qmz: batch=%s", batch_dir.c_str());

  if (pack_batch(batch_dir, data) != 0) return 71;
  ::chmod(data.c_str(), 0600);

  const std::string node_text = node_to_asc(node, 1);
  const Passwd* pw = passwd_lookup("qmz", node);
  const bool has_password = pw != nullptr && !pw->passwd.empty();
  if (has_password) debug(3, "qmz: password for %s found", node_text.c_str());

  const std::string cmd_text(cmd);
  const std::string ext_text(ext);
  log("job %s: to %s / %s %s%s", job.c_str(), node_text.c_str(), cmd_text.c_str(), job.c_str(),
      ext_text.c_str());

  std::string text = "# qmz " + version_local(k_qmzbatch_revision) + "\n";
  text += "U " + get_user() + " " + node_to_asc(cf_addr(), 1) + " " + node_text + "\n";
  text += "Z\n";
  text += "J " + job + "\n";
  text += "F " + data_name + "\n";
  text += "C " + cmd_text + " " + data_name + "\n";
  if (has_password) text += "P " + pw->passwd + "\n";
  text += "# EOF\n";

  bool opened = false;
  if (write_control_file(ctrl, text, opened) != 0) {
    if (!opened) {
      log("qmzbatch: can't open %s", ctrl.c_str());
    } else {
      // A truncated control file would make the receiver run a broken job.
      log("$qmzbatch: can't write %s", ctrl.c_str());
    }
    return 71;
  }

  if (bink_attach(node, '^', data, flav, 0) != 0 || bink_attach(node, '^', ctrl, flav, 0) != 0) {
    log("qmz: failed to spool job %s", job.c_str());
    return 71;
  }
  return 0;
}

}  // namespace talvern
