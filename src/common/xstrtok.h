// The tokenizer of configuration lines: delimiters, double quotes, \" escapes.
#pragma once

#include <optional>
#include <string_view>

namespace talvern {

// First call with the text (modified in place), later calls with nullptr.
// Returns the next token with its double quotes removed, or nullptr.
// One tokenization at a time, process-wide.
char* xstrtok(char* s, const char* delim);
// As xstrtok, with the token's length; none for nullptr.
std::optional<std::string_view> xstrtok_view(char* s, const char* delim);

// Removes every `c` from `s` in place, except one preceded by a backslash,
// which replaces that backslash.
void KillChar(char* s, int c);

// Abandons the current tokenization, as a finished one would leave it.
void xstrtok_reset_state();

// The next word of `rest` where runs of blanks and tabs separate words and
// nothing quotes (the password and hosts files): empty when none is left.
// `rest` is left at the blank or tab that ended the word, or empty.
std::string_view xstrtok_word(std::string_view& rest);

}  // namespace talvern
