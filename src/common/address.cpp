// Internet host names of FTN nodes: hosts entries first, then the
// domain-name form (p3.f5.n240.z2) followed by a known Internet domain.
#include "common/address.h"

#include <cstdint>
#include <limits>

#include "common/config.h"
#include "common/hosts.h"
#include "common/log.h"
#include "common/misc.h"
#include "common/rfcaddr.h"

namespace talvern {

namespace {

// Maps host names to FTN nodes and back, and tells whether an RFC address belongs to this host or
// domain. Both directions ask the hosts table first; without an entry, inet_to_ftn tries the
// configured suffixes through try_pfnz, while ftn_to_inet builds the name from the node's numbers.
// The restricted flag is the one state kept here, merely stored for callers to read back.
struct State {
  int hosts_restricted = 0;
};

State& st() {
  static State s;
  return s;
}

bool iends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first, since the subtraction would wrap for a suffix longer than the text.
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

// "p<digits>." at the start: the point number and the rest of the name.
// A digit run too large for a point number is no prefix.
bool split_point_prefix(std::string_view name, std::int32_t& point, std::string_view& base) {
  if (name.empty() || (name[0] != 'p' && name[0] != 'P')) return false;
  std::size_t length = 0;
  const std::optional<std::int64_t> value =
      parse_digits(name.substr(1), std::numeric_limits<std::int32_t>::max(), &length);
  const std::size_t i = 1 + length;
  // For "p3.f5" length is 1, so i = 2 is the dot and base becomes "f5"; a bare "p3" fails. The
  // outputs stay untouched on failure, which lets inet_to_ftn preset base to the whole name.
  if (!value || i >= name.size() || name[i] != '.') return false;
  point = static_cast<std::int32_t>(*value);
  base = name.substr(i + 1);
  return true;
}

}  // namespace

std::optional<Node> inet_to_ftn(std::string_view name) {
  std::int32_t point = 0;
  std::string_view base = name;
  const bool has_point = split_point_prefix(name, point, base);

  const Host* host = hosts_lookup(nullptr, base);
  if (!host) host = hosts_lookup(nullptr, cut(std::string(base) + cf_domainname(), k_path_max));
  if (!host) host = hosts_lookup(nullptr, cut(std::string(base) + cf_hostsdomain(), k_path_max));
  if (host) {
    Node result = host->node;
    // A point in the hosts entry wins over the one in the name.
    if (result.point == 0 && has_point) result.point = point;
    return result;
  }

  // The point prefix stays on here, unlike in the hosts lookups.
  const std::string whole = cut(name, k_path_max);
  // A node read from the name alone carries no FTN domain.
  Node result;
  // The first suffix that fits ends the chain, so the order decides.
  if (try_pfnz(result, whole, "", "") || try_pfnz(result, whole, ".", cf_hostname()) ||
      try_pfnz(result, whole, ".", cf_fqdn()) || try_pfnz(result, whole, "", cf_domainname()) ||
      try_pfnz(result, whole, "", cf_hostsdomain())) {
    result.set_domain("");
    return result;
  }
  for (auto d = cf_zones_trav(true); d; d = cf_zones_trav(false)) {
    if (try_pfnz(result, whole, "", *d)) {
      result.set_domain("");
      return result;
    }
  }
  return std::nullopt;
}

int try_pfnz(Node& node, std::string_view name, std::string_view prefix, std::string_view domain) {
  const std::string suffix = cut(std::string(prefix) + std::string(domain), k_path_max);
  // A name that is nothing but the suffix is refused too, as no node part would remain.
  if (name.size() <= suffix.size() || !iends_with(name, suffix)) return 0;
  return pfnz_to_node(name.substr(0, name.size() - suffix.size()), node, 0) == 0 ? 1 : 0;
}

std::string ftn_to_inet(const Node& node, int point_flag) {
  const Host* host = hosts_lookup(&node, std::nullopt);
  std::string result;
  if (!host) {
    result = node_to_pfnz(node, 0) + std::string(cf_zones_inet_domain(node.zone));
  } else if (!host->name) {
    result = node_to_pfnz(node, 0) + cf_hostsdomain();
  } else if (((host->flags & k_host_points) || point_flag) && node.point != 0 &&
             host->node.point == 0) {
    // An entry for the node itself also serves its points: point 3 gives "p3." before the entry's
    // name. Without either flag the point shares the plain name.
    result = 'p' + std::to_string(node.point);
    result += '.';
    result += *host->name;
  } else {
    result = *host->name;
  }
  return cut(result, k_result_max);
}

int addr_is_local(std::optional<std::string_view> addr) {
  if (!addr) return 0;
  const RFCAddr a = rfcaddr_from_rfc(*addr);
  debug(7, "addr_is_local(): From=%s FQDN=%s", rfcaddr_to_asc(a, 1).c_str(), cf_fqdn().c_str());
  // An address without a host part counts as local.
  return a.host.empty() || iequals(a.host, cf_fqdn()) ? 1 : 0;
}

int addr_is_domain(std::optional<std::string_view> addr) {
  if (!addr) return 0;
  const RFCAddr a = rfcaddr_from_rfc(*addr);
  const std::string_view domain = cf_domainname();
  debug(7, "addr_is_domain(): From=%s domain=%s", rfcaddr_to_asc(a, 1).c_str(),
        cf_domainname().c_str());
  if (a.host.empty()) return 1;
  // With domain ".a.b" this accepts host "a.b" itself; the suffix test below accepts "x.a.b".
  if (!domain.empty() && domain[0] == '.' && iequals(a.host, domain.substr(1))) return 1;
  if (iequals(a.host, domain)) return 1;
  if (domain.size() > a.host.size()) return 0;
  return iends_with(a.host, domain) ? 1 : 0;
}

void addr_restricted(int flag) { st().hosts_restricted = flag; }

int addr_is_restricted() { return st().hosts_restricted; }

void address_reset_state() { st() = State{}; }

}  // namespace talvern
