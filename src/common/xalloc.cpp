/*
 * Wraps the C heap so that callers need no null check: a failed request, operator new's too once
 * the handler is installed, ends in out_of_memory.
 */
#include "common/xalloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/exit.h"
#include "common/misc.h"

namespace talvern {

namespace {

[[noreturn]] void out_of_memory() {
  std::fputs("Memory exhausted.", stderr);
  talvern_exit(k_exit_failed);
}

}  // namespace

void* xmalloc(std::size_t size) {
  // malloc(0) may legally give null; that is not exhaustion.
  void* p = std::malloc(size ? size : 1);
  if (!p) out_of_memory();
  return p;
}

void* xrealloc(void* p, std::size_t size) {
  // With size 0, realloc may free the block and give null, which would pass for exhaustion here.
  void* q = std::realloc(p, size ? size : 1);
  if (!q) out_of_memory();
  return q;
}

void xfree(void* p) { std::free(p); }

char* strsave(const char* s) {
  if (!s) return nullptr;
  const std::size_t len = std::strlen(s);
  auto* p = static_cast<char*>(xmalloc(len + 1));
  std::memcpy(p, s, len + 1);
  return p;
}

char* strsaveline(const char* s) {
  char* p = strsave(s);
  strip_crlf(p);
  return p;
}

// operator new retries whenever its handler returns, so this one has to end the program.
void xalloc_install_new_handler() { std::set_new_handler(out_of_memory); }

}  // namespace talvern
