// The password reader over arbitrary files, includes included (files f0,
// f1, ... separated by form feeds; f0 is read), then lookups of the entries
// that its lines name, and a second read told those lookups first.
#include <string.h>
#include <strings.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/misc.h"
#include "common/node.h"
#include "common/passwd.h"
#include "common/textfile.h"
#include "common/xstrtok.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::reset();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::write_files(text);
  talvern::cf_set_libdir(fuzz::dir());
  if (text.size() > 0 && text[0] == '2') talvern::cf_set_addr("2:240/1");  // a default zone
  (void)talvern::passwd_do_file("%L/f0");

  // Every line of f0 as a lookup: whatever is found matches what was asked.
  for (const std::string& line : fuzz::lines(text.substr(0, text.find('\f')), 64)) {
    std::string copy = line;
    char* save = nullptr;
    const char* context = ::strtok_r(copy.data(), " \t", &save);
    const char* address = context ? ::strtok_r(nullptr, " \t", &save) : nullptr;
    if (!address) continue;
    talvern::Node n;
    if (talvern::asc_to_node(address, n, 0) != 0) continue;
    const talvern::Passwd* e = talvern::passwd_lookup(context, n);
    if (e) {
      FUZZ_CHECK(e->context == context);
      FUZZ_CHECK(talvern::node_eq(e->node, n));
      FUZZ_CHECK(talvern::passwd_lookup(context, n) == e);  // kept, not built again
    }
  }
  // Every entry line of f0 is found by a lookup for its context and node
  // (perhaps an earlier line with both).
  const std::string f0(text.substr(0, text.find('\f')));
  talvern::LineSplitter significant(f0);
  while (const auto l = significant.next()) {
    std::string_view rest = l->piece;
    const std::string_view first = talvern::xstrtok_word(rest);
    if (talvern::iequals(first, "include") && !talvern::xstrtok_word(rest).empty()) continue;
    std::string copy(l->piece);
    const std::optional<talvern::Passwd> entry = talvern::passwd_parse_line(copy.data());
    if (!entry) continue;
    const talvern::Passwd* found = talvern::passwd_lookup(entry->context, entry->node);
    FUZZ_CHECK(found && found->context == entry->context &&
               talvern::node_eq(found->node, entry->node));
  }
  // A read that is told the lookups first finds what the lookups found.
  std::vector<std::pair<std::string, talvern::Node>> asked;
  std::vector<std::optional<std::string>> answers;
  for (const std::string& line : fuzz::lines(text.substr(0, text.find('\f')), 64)) {
    std::string copy = line;
    char* save = nullptr;
    const char* context = ::strtok_r(copy.data(), " \t", &save);
    const char* address = context ? ::strtok_r(nullptr, " \t", &save) : nullptr;
    talvern::Node n;
    if (!address || talvern::asc_to_node(address, n, 0) != 0) continue;
    const talvern::Passwd* e = talvern::passwd_lookup(context, n);
    asked.emplace_back(context, n);
    answers.push_back(
        e ? std::optional<std::string>(e->passwd + " " + talvern::node_to_asc(e->node, 1))
          : std::nullopt);
  }
  talvern::passwd_reset_state();
  for (const auto& [context, n] : asked) talvern::passwd_want(context, n);
  if (!asked.empty() && talvern::passwd_do_file("%L/f0") == 0) {
    for (std::size_t i = 0; i < asked.size(); ++i) {
      const talvern::Passwd* e = talvern::passwd_lookup(asked[i].first, asked[i].second);
      FUZZ_CHECK((e ? std::optional<std::string>(e->passwd + " " + talvern::node_to_asc(e->node, 1))
                    : std::nullopt) == answers[i]);
    }
  }
  // Include lines were followed by the read already.
  for (const std::string& line : fuzz::lines(text, 16)) {
    if (fuzz::icontains(line, "include")) continue;
    std::string copy = line;
    (void)talvern::passwd_parse_line(copy.data());
  }
  return 0;
}
