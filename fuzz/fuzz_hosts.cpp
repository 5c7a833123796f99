// The hosts reader over arbitrary files, includes included (files f0, f1,
// ... separated by form feeds; f0 is read), then lookups of every entry.
#include <strings.h>

#include <string>

#include "common/config.h"
#include "common/hosts.h"
#include "common/node.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::reset();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::write_files(text);
  talvern::cf_set_libdir(fuzz::dir());
  std::string domain = "domain example.org";
  talvern::cf_do_line(domain.data());
  (void)talvern::hosts_do_file("%L/f0");

  // Each lookup walks the list: the first entries are enough.
  const std::deque<talvern::Host>& list = talvern::hosts_list();
  for (std::size_t i = 0; i < list.size() && i < 64; ++i) {
    const talvern::Host& h = list[i];
    const talvern::Host* by_node = talvern::hosts_lookup(&h.node, std::nullopt);
    FUZZ_CHECK(by_node && by_node->node.zone == h.node.zone && by_node->node.net == h.node.net &&
               by_node->node.node == h.node.node);
    if (h.name) {
      const talvern::Host* by_name = talvern::hosts_lookup(nullptr, *h.name);
      FUZZ_CHECK(by_name && by_name->name && by_name->name->size() == h.name->size() &&
                 ::strncasecmp(by_name->name->data(), h.name->data(), h.name->size()) == 0);
    }
  }
  // Include lines were followed by the read already.
  for (const std::string& line : fuzz::lines(text, 16)) {
    if (fuzz::icontains(line, "include")) continue;
    std::string copy = line;
    (void)talvern::hosts_parse_line(copy.data());
  }
  return 0;
}
