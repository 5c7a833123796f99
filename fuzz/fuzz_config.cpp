// The configuration reader over arbitrary files, includes included: files
// f0 (read first), f1, ... separated by form feeds in the input, in the
// library directory, so "include %L/f1" reaches them.
#include <string>

#include "common/config.h"
#include "common/node.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::reset();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::write_files(text);
  talvern::cf_initialize();
  talvern::cf_set_libdir(fuzz::dir());
  try {
    talvern::cf_read_config_file("%L/f0");
  } catch (const fuzz::Exit& e) {
    FUZZ_CHECK(e.code == 72);  // a file that cannot be read, or a bad include
    return 0;
  }

  // What the tools ask of a configuration.
  for (const char* key : {"QMZBatchArc", "Key", "Outbound", "include", "address"}) {
    int n = 0;
    for (auto v = talvern::cf_get_string(key, true); v && n < 1000;
         v = talvern::cf_get_string(key, false))
      ++n;
  }
  int addresses = 0;
  for (const talvern::Node* a = talvern::cf_addr_trav(true); a; a = talvern::cf_addr_trav(false)) {
    FUZZ_CHECK(++addresses <= talvern::k_max_addr);
  }
  for (auto d = talvern::cf_zones_trav(true); d; d = talvern::cf_zones_trav(false)) {
    (void)talvern::cf_zones_inet_domain(2);
  }
  (void)talvern::cf_zones_ftn_domain(0);
  (void)talvern::cf_zones_out(1);
  (void)talvern::cf_p_passwd();
  (void)talvern::cf_p_inbound();
  (void)talvern::cf_p_outbound();
  (void)talvern::cf_p_uuinbound();
  FUZZ_CHECK(talvern::cf_libdir().size() <= talvern::k_path_max);
  FUZZ_CHECK(talvern::cf_fqdn().size() <= talvern::k_path_max);
  (void)talvern::cf_dos_xlate("/home/fido/file");
  (void)talvern::cf_unix_xlate("C:\\FIDO\\FILE");
  if (addresses > 0) {
    talvern::cf_set_zone(2);
    (void)talvern::cf_addr();
  }
  return 0;
}
