// Uses the installed package library: a configuration line, an FTN address
// and the package version. Prints "2:240/5.0 out VERSION" (project()'s).
#include <cstdio>
#include <string>

#include "common/config.h"
#include "common/node.h"
#include "common/version.h"

int main() {
  using namespace talvern;
  cf_initialize();
  char zone_line[] = "zone 2 fidonet.org fidonet out";
  cf_do_line(zone_line);
  Node node;
  if (asc_to_node("2:240/5", node, 0) != 0) return 1;
  const auto out = cf_zones_out(node.zone);
  if (!out) return 1;
  std::printf("%s %s %s\n", node_to_asc(node, 1).c_str(), std::string(*out).c_str(),
              version_global().c_str());
  return 0;
}
