// Allocation that ends the program when memory runs out.
#pragma once

#include <cstddef>

namespace talvern {

// Never return null: on failure "Memory exhausted." goes to stderr and the
// program ends with exit code 71.
void* xmalloc(std::size_t size);
void* xrealloc(void* p, std::size_t size);
void xfree(void* p);               // null is ignored
char* strsave(const char* s);      // null for null
char* strsaveline(const char* s);  // strsave, then strip_crlf

// Makes operator new fail like xmalloc. Called once at program start.
void xalloc_install_new_handler();

}  // namespace talvern
