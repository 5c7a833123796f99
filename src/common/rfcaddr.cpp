// RFC mail addresses: built from an FTN user name and node, split from a
// header's text, and printed in either of the two usual forms.
#include "common/rfcaddr.h"

#include <algorithm>
#include <cstring>

#include "common/address.h"
#include "common/charset.h"
#include "common/misc.h"

namespace talvern {

namespace {

struct State {
  int dot_names = 0;  // blanks of FTN names become "." (else "_")
  int addr_mode = 0;  // 0: user@host (Full Name); 1: Full Name <user@host>
};

// Both settings outlive the calls that make them: rfcaddr_from_ftn reads one and rfcaddr_to_asc
// the other, so they must be set before the first address is built or printed.
State& st() {
  static State s;
  return s;
}

constexpr std::string_view k_invalid_host = "INVALID_FTN_ADDRESS";
constexpr std::size_t k_field_max = k_path_max;  // user, host and real

// Characters that an unquoted local part may not carry.
bool needs_quoting(std::string_view s) {
  // A blank is not in this set, since rfcaddr_from_ftn turns it into "." or "_" anyway.
  return s.find_first_of("()<>@,;:\\\"[]") != std::string_view::npos;
}

std::string_view skip_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_space(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

std::string_view trim_space_end(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view trim_blanks_end(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

void rfcaddr_dot_names(int flag) { st().dot_names = flag; }

void rfcaddr_mode(int mode) { st().addr_mode = mode; }

RFCAddr rfcaddr_from_ftn(std::string_view name, const Node& node) {
  RFCAddr addr;
  addr.host = node.zone == k_node_absent ? std::string(k_invalid_host)
                                         : cut(ftn_to_inet(node, 0), k_field_max);

  // Printable ASCII as is, the upper half transliterated for the message's
  // character set, control characters dropped.
  std::string work;
  for (unsigned char c : name) {
    if (work.size() >= k_field_max) break;
    if (c >= 32 && c <= 126) {
      work += static_cast<char>(c);
    } else if (c >= 128) {
      if (const char* x = charset_xlate(c, 0)) {
        // The append is clipped to the room left, as one character may become several and the test
        // at the loop's top only sees the length before it.
        work.append(x, std::min(std::strlen(x), k_field_max - work.size()));
      }
    }
  }

  // Decided before quotes and backslashes are dropped below, so a name whose only special
  // characters are those is still quoted: Joe "X" Doe becomes "Joe_X_Doe". With both left out,
  // nothing inside the quotes needs escaping.
  const bool quote = needs_quoting(work);
  const std::size_t user_max = k_field_max - 1;  // room for a closing quote
  if (quote) addr.user += '"';
  for (char c : work) {
    if (addr.user.size() >= user_max) break;
    if (c == '"' || c == '\\') continue;
    addr.user += c == ' ' ? (st().dot_names ? '.' : '_') : c;
  }
  if (quote) addr.user += '"';

  const std::string_view w = work;
  std::string real;
  // The real name ends before the first "@" or "%": "John Doe % x" gives "John Doe", its trailing
  // blank trimmed below. With neither, find_first_of returns npos and the whole name is taken.
  for (char c : w.substr(0, w.find_first_of("@%"))) {
    if (c != '<' && c != '>') real += c;
  }
  addr.real = std::string(trim_blanks_end(real));
  return addr;
}

// Tries the angle form first, then the parenthesised one, else takes the whole text as the
// address. The pieces are views into `text` until they are copied into the result.
RFCAddr rfcaddr_from_rfc(std::string_view text) {
  std::string_view name;
  std::string_view address;
  const std::string_view from_start = skip_space(text);
  const std::size_t lt = text.find('<');
  const std::size_t lp = text.find('(');
  if (lt != std::string_view::npos && text.find('>', lt + 1) != std::string_view::npos) {
    name = from_start.substr(0, from_start.find('<'));
    // The ">" found after `lt` ensures that the last one lies behind it too, so the length cannot
    // wrap below zero.
    address = text.substr(lt + 1, text.rfind('>') - lt - 1);
  } else if (lp != std::string_view::npos && text.find(')', lp + 1) != std::string_view::npos) {
    name = text.substr(lp + 1, text.rfind(')') - lp - 1);
    address = from_start.substr(0, from_start.find('('));
  } else {
    address = from_start;
  }
  name = name.substr(0, k_field_max);
  address = address.substr(0, k_field_max);

  if (!name.empty() && name.front() == '"') name.remove_prefix(1);
  name = trim_blanks_end(skip_space(name));
  if (!name.empty() && name.back() == '"') name.remove_suffix(1);
  name = trim_blanks_end(name);

  address = trim_space_end(skip_space(address));

  RFCAddr addr;
  addr.real = std::string(name);
  std::string_view user = address;
  std::string_view host;
  // The order decides mixed forms: "joe%node@gate" splits at the "@" into user "joe%node" and host
  // "gate". A "!" path splits at its first mark, so "gate!host!joe" gives host "gate" and user
  // "host!joe". Without a separator the host stays empty.
  if (const std::size_t at = address.rfind('@'); at != std::string_view::npos) {
    user = address.substr(0, at);
    host = address.substr(at + 1);
  } else if (const std::size_t bang = address.find('!'); bang != std::string_view::npos) {
    host = address.substr(0, bang);
    user = address.substr(bang + 1);
  } else if (const std::size_t pct = address.rfind('%'); pct != std::string_view::npos) {
    user = address.substr(0, pct);
    host = address.substr(pct + 1);
  }
  addr.user = cut(user, k_field_max);
  addr.host = cut(host, k_field_max);
  return addr;
}

std::string rfcaddr_to_asc(const RFCAddr& addr, int real_flag) {
  const std::string_view sep = addr.host.empty() ? "" : "@";
  std::string out;
  // Any mode other than 0 or 1 falls through to the bare address, as does an empty real name.
  if (real_flag && !addr.real.empty() && st().addr_mode == 0) {
    out = addr.user + std::string(sep) + addr.host + " (" + addr.real + ")";
  } else if (real_flag && !addr.real.empty() && st().addr_mode == 1) {
    out = addr.real + " <" + addr.user + std::string(sep) + addr.host + ">";
  } else {
    out = addr.user + std::string(sep) + addr.host;
  }
  return cut(out, k_result_max);
}

void rfcaddr_reset_state() { st() = State{}; }

}  // namespace talvern
