// How this works: every translation is a lookup in one constant table,
// indexed by output kind, input character set and the character's low 7 bits.
// The quoted-printable kind holds the ISO 8859-1 texts with every 8-bit
// character and every "=" already written as "=XX", so that a decoder reads
// back exactly the ISO 8859-1 text.
#include "common/charset.h"

#include <climits>
#include <iterator>
#include <string>

#include "common/log.h"
#include "common/misc.h"

namespace talvern {

int charset = 2;

namespace {

constexpr int k_kinds = 3;
constexpr int k_sets = 4;

// Names of the level 2 CHARSET values and their codes, searched in order.
constexpr const char* level_2_opt[] = {"ASCII", "LATIN-1", "IBMPC", "MAC",
                                       "VT100", "PC-8",    "AMIGA"};
constexpr int level_2_chrs[] = {0, 1, 2, 3, 0, 2, 1};
static_assert(std::size(level_2_opt) == std::size(level_2_chrs));

// xtab[kind][set][c - 128]: kind 0 7-bit ASCII, 1 ISO 8859-1, 2 ISO 8859-1 in
// quoted-printable; set 0 ASCII, 1 ISO 8859-1, 2 IBM PC, 3 Macintosh.
// clang-format off
constexpr const char* xtab[3][4][128] = {
    {
        // to 7-bit ASCII
        {
            // from ASCII
            "Ae", "ue", "e", "a", "ae", "Oe", "Ue", "c",  // 80
            "e", "e", "ae", "i", "i", "i", "Ae", "A",  // 88
            "E", "ae", "AE", "o", "oe", "o", "u", "ue",  // 90
            "y", "Oe", "Ue", "c", "#", "Y", "ss", "ss",  // 98
            "a", "i", "o", "u", "n", "N", "a", "o",  // A0
            "?", "-", "!", ".5", "?", "!", "<<", ">>",  // A8
            "#", "#", "#", "|", "|", "|", "|", "+",  // B0
            "+", "|", "|", "+", "+", "+", "+", "+",  // B8
            "+", "-", "-", "|", "Ae", "+", "|", "|",  // C0
            "+", "+", "=", "=", "|", "=", "+", "=",  // C8
            "-", "=", "-", "+", "+", "+", "Oe", "|",  // D0
            "+", "+", "+", "#", "Ue", "|", "|", "ss",  // D8
            "a", "ss", "?", "pi", "ae", "?", "mu", "?",  // E0
            "?", "?", "O", "d", "?", "o", "?", "?",  // E8
            "==", "+-", ">=", "<=", "?", "?", "oe", "~=",  // F0
            "?", ".", "-", "?", "ue", "^2", "o", " ",  // F8
        },
        {
            // from ISO 8859-1
            "?", "?", "?", "?", "?", "?", "?", "?",  // 80
            "?", "?", "?", "?", "?", "?", "?", "?",  // 88
            "?", "?", "?", "?", "?", "?", "?", "?",  // 90
            "?", "?", "?", "?", "?", "?", "?", "?",  // 98
            " ", "!", "c", "#", "?", "Y", "|", "S",  // A0
            "\"", "(C)", "a", "<<", "-", "-", "(R)", "-",  // A8
            "o", "+-", "^2", "^3", "'", "mu", "P", ".",  // B0
            ",", "^1", "o", ">>", "1/4", "1/2", "3/4", "?",  // B8
            "A", "A", "A", "A", "Ae", "A", "AE", "C",  // C0
            "E", "E", "E", "E", "I", "I", "I", "I",  // C8
            "D", "N", "O", "O", "O", "O", "Oe", "x",  // D0
            "O", "U", "U", "U", "Ue", "Y", "?", "ss",  // D8
            "a", "a", "a", "a", "ae", "a", "ae", "c",  // E0
            "e", "e", "e", "e", "i", "i", "i", "i",  // E8
            "?", "n", "o", "o", "o", "o", "oe", "/",  // F0
            "o", "u", "u", "u", "ue", "y", "?", "y",  // F8
        },
        {
            // from IBM PC
            "C", "ue", "e", "a", "ae", "a", "a", "c",  // 80
            "e", "e", "e", "i", "i", "i", "Ae", "A",  // 88
            "E", "ae", "AE", "o", "oe", "o", "u", "u",  // 90
            "y", "Oe", "Ue", "c", "#", "Y", "Pt", "f",  // 98
            "a", "i", "o", "u", "n", "N", "a", "o",  // A0
            "?", "-", "!", ".5", "?", "!", "<<", ">>",  // A8
            "#", "#", "#", "|", "|", "|", "|", "+",  // B0
            "+", "|", "|", "+", "+", "+", "+", "+",  // B8
            "+", "-", "-", "|", "-", "+", "|", "|",  // C0
            "+", "+", "=", "=", "|", "=", "+", "=",  // C8
            "-", "=", "-", "+", "+", "+", "+", "|",  // D0
            "+", "+", "+", "#", "n", "|", "|", "~",  // D8
            "a", "ss", "?", "pi", "?", "?", "mu", "?",  // E0
            "?", "?", "O", "d", "?", "o", "?", "?",  // E8
            "==", "+-", ">=", "<=", "?", "?", "/", "~=",  // F0
            "?", ".", "-", "?", "^n", "^2", "o", " ",  // F8
        },
        {
            // from Macintosh
            "Ae", "A", "C", "E", "N", "Oe", "Ue", "a",  // 80
            "a", "a", "ae", "a", "a", "c", "e", "e",  // 88
            "e", "e", "i", "i", "i", "i", "n", "o",  // 90
            "o", "o", "oe", "o", "u", "u", "u", "ue",  // 98
            "+", "o", "c", "#", "S", "o", "?", "ss",  // A0
            "R", "c", "TM", "'", "?", "<>", "AE", "0",  // A8
            "?", "+-", "<=", ">=", "Y", "mu", "d", "?",  // B0
            "?", "pi", "?", "a", "o", "O", "ae", "o",  // B8
            "?", "!", "!", "?", "f", "~=", "?", ">>",  // C0
            "<<", "..", " ", "A", "A", "O", "OE", "oe",  // C8
            "-", "-", "\"", "\"", "`", "'", "/", "?",  // D0
            "y", "?", "?", "?", "?", "?", "?", "?",  // D8
            "?", "?", "?", "?", "?", "?", "?", "?",  // E0
            "?", "?", "?", "?", "?", "?", "?", "?",  // E8
            "?", "?", "?", "?", "?", "?", "?", "?",  // F0
            "?", "?", "?", "?", "?", "?", "?", "?",  // F8
        },
    },
    {
        // to ISO 8859-1
        {
            // from ASCII
            "\xC7", "\xFC", "\xE9", "\xE2", "\xE4", "\xE0", "\xE5", "\xE7",  // 80
            "\xEA", "\xEB", "\xE8", "\xEF", "\xEE", "\xEC", "\xC4", "\xC5",  // 88
            "\xC9", "\xE6", "\xC6", "\xF4", "\xF6", "\xF2", "\xFB", "\xF9",  // 90
            "\xFF", "\xD6", "\xDC", "\xA2", "\xA3", "\xA5", "Pt", "f",  // 98
            "\xE1", "\xED", "\xF3", "\xFA", "\xF1", "\xD1", "\xAA", "\xBA",  // A0
            "\xBF", "-", "\xAC", "\xBD", "\xBC", "\xA1", "\xAB", "\xBB",  // A8
            "#", "#", "#", "|", "|", "|", "|", "+",  // B0
            "+", "|", "|", "+", "+", "+", "+", "+",  // B8
            "+", "-", "-", "|", "\xC4", "+", "|", "|",  // C0
            "+", "+", "=", "=", "|", "=", "+", "=",  // C8
            "-", "=", "-", "+", "+", "+", "\xD6", "|",  // D0
            "+", "+", "+", "#", "\xDC", "|", "|", "\xDF",  // D8
            "alpha", "\xDF", "Gamma", "pi", "\xE4", "sigma", "\xB5", "tau",  // E0
            "Phi", "Theta", "Omega", "delta", "infty", "phi", "in", "cap",  // E8
            "==", "\xB1", ">=", "<=", "integ1", "integ2", "\xF6", "~=",  // F0
            "\xB0", ".", "\xB7", "sqrt", "\xFC", "\xB2", "o", " ",  // F8
        },
        {
            // from ISO 8859-1
            "?", "?", "?", "?", "?", "?", "?", "?",  // 80
            "?", "?", "?", "?", "?", "?", "?", "?",  // 88
            "?", "?", "?", "?", "?", "?", "?", "?",  // 90
            "?", "?", "?", "?", "?", "?", "?", "?",  // 98
            "\xA0", "\xA1", "\xA2", "\xA3", "\xA4", "\xA5", "\xA6", "\xA7",  // A0
            "\xA8", "\xA9", "\xAA", "\xAB", "\xAC", "\xAD", "\xAE", "\xAF",  // A8
            "\xB0", "\xB1", "\xB2", "\xB3", "\xB4", "\xB5", "\xB6", "\xB7",  // B0
            "\xB8", "\xB9", "\xBA", "\xBB", "\xBC", "\xBD", "\xBE", "\xBF",  // B8
            "\xC0", "\xC1", "\xC2", "\xC3", "\xC4", "\xC5", "\xC6", "\xC7",  // C0
            "\xC8", "\xC9", "\xCA", "\xCB", "\xCC", "\xCD", "\xCE", "\xCF",  // C8
            "\xD0", "\xD1", "\xD2", "\xD3", "\xD4", "\xD5", "\xD6", "\xD7",  // D0
            "\xD8", "\xD9", "\xDA", "\xDB", "\xDC", "\xDD", "\xDE", "\xDF",  // D8
            "\xE0", "\xE1", "\xE2", "\xE3", "\xE4", "\xE5", "\xE6", "\xE7",  // E0
            "\xE8", "\xE9", "\xEA", "\xEB", "\xEC", "\xED", "\xEE", "\xEF",  // E8
            "\xF0", "\xF1", "\xF2", "\xF3", "\xF4", "\xF5", "\xF6", "\xF7",  // F0
            "\xF8", "\xF9", "\xFA", "\xFB", "\xFC", "\xFD", "\xFE", "\xFF",  // F8
        },
        {
            // from IBM PC
            "\xC7", "\xFC", "\xE9", "\xE2", "\xE4", "\xE0", "\xE5", "\xE7",  // 80
            "\xEA", "\xEB", "\xE8", "\xEF", "\xEE", "\xEC", "\xC4", "\xC5",  // 88
            "\xC9", "\xE6", "\xC6", "\xF4", "\xF6", "\xF2", "\xFB", "\xF9",  // 90
            "\xFF", "\xD6", "\xDC", "\xA2", "\xA3", "\xA5", "Pt", "f",  // 98
            "\xE1", "\xED", "\xF3", "\xFA", "\xF1", "\xD1", "\xAA", "\xBA",  // A0
            "\xBF", "-", "\xAC", "\xBD", "\xBC", "\xA1", "\xAB", "\xBB",  // A8
            "#", "#", "#", "|", "|", "|", "|", "+",  // B0
            "+", "|", "|", "+", "+", "+", "+", "+",  // B8
            "+", "-", "-", "|", "-", "+", "|", "|",  // C0
            "+", "+", "=", "=", "|", "=", "+", "=",  // C8
            "-", "=", "-", "+", "+", "+", "+", "|",  // D0
            "+", "+", "+", "#", "n", "|", "|", "~",  // D8
            "alpha", "\xDF", "Gamma", "pi", "Sigma", "sigma", "\xB5", "tau",  // E0
            "Phi", "Theta", "Omega", "delta", "infty", "phi", "in", "cap",  // E8
            "==", "\xB1", ">=", "<=", "integ1", "integ2", "\xF7", "~=",  // F0
            "\xB0", ".", "\xB7", "sqrt", "^n", "\xB2", "o", " ",  // F8
        },
        {
            // from Macintosh
            "\xC4", "\xC5", "\xC7", "\xC9", "\xD1", "\xD6", "\xDC", "\xE1",  // 80
            "\xE0", "\xE2", "\xE4", "\xE3", "\xE5", "\xE7", "\xE9", "\xE8",  // 88
            "\xEA", "\xEB", "\xED", "\xEC", "\xEE", "\xEF", "\xF1", "\xF3",  // 90
            "\xF2", "\xF4", "\xF6", "\xF5", "\xFA", "\xF9", "\xFB", "\xFC",  // 98
            "\xBE", "\xB0", "\xA2", "\xA3", "\xA7", "o", "\xB6", "\xDF",  // A0
            "\xAE", "\xA9", "TM", "\xB4", "\xA8", "\xAD", "\xC6", "\xD8",  // A8
            "?", "\xB1", "\xB2", "\xB3", "\xA5", "\xB5", "\xA6", "?",  // B0
            "?", "\xB9", "\xBC", "\xAA", "\xBA", "\xBD", "\xE6", "\xF8",  // B8
            "\xBF", "\xA1", "\xAC", "?", "f", "~=", "?", "\xAB",  // C0
            "\xBB", "..", " ", "\xC0", "\xC3", "\xD5", "OE", "oe",  // C8
            "\xD0", "-", "\"", "\"", "`", "'", "/", "\xD7",  // D0
            "\xFF", "?", "?", "\xA4", "?", "\xDD", "\xDE", "?",  // D8
            "?", "\xB7", "?", "?", "?", "\xC2", "\xCA", "\xC1",  // E0
            "\xCB", "\xC8", "\xCD", "\xCE", "\xCF", "\xCC", "\xD3", "\xD4",  // E8
            "\xF0", "\xD2", "\xDA", "\xDB", "\xD9", "?", "?", "?",  // F0
            "\xAF", "?", "?", "?", "\xB8", "\xFD", "\xFE", "?",  // F8
        },
    },
    {
        // to ISO 8859-1, quoted-printable
        {
            // from ASCII
            "=C7", "=FC", "=E9", "=E2", "=E4", "=E0", "=E5", "=E7",  // 80
            "=EA", "=EB", "=E8", "=EF", "=EE", "=EC", "=C4", "=C5",  // 88
            "=C9", "=E6", "=C6", "=F4", "=F6", "=F2", "=FB", "=F9",  // 90
            "=FF", "=D6", "=DC", "=A2", "=A3", "=A5", "Pt", "f",  // 98
            "=E1", "=ED", "=F3", "=FA", "=F1", "=D1", "=AA", "=BA",  // A0
            "=BF", "-", "=AC", "=BD", "=BC", "=A1", "=AB", "=BB",  // A8
            "#", "#", "#", "|", "|", "|", "|", "+",  // B0
            "+", "|", "|", "+", "+", "+", "+", "+",  // B8
            "+", "-", "-", "|", "=C4", "+", "|", "|",  // C0
            "+", "+", "=3D", "=3D", "|", "=3D", "+", "=3D",  // C8
            "-", "=3D", "-", "+", "+", "+", "=D6", "|",  // D0
            "+", "+", "+", "#", "=DC", "|", "|", "=DF",  // D8
            "alpha", "=DF", "Gamma", "pi", "=E4", "sigma", "=B5", "tau",  // E0
            "Phi", "Theta", "Omega", "delta", "infty", "phi", "in", "cap",  // E8
            "=3D=3D", "=B1", ">=3D", "<=3D", "integ1", "integ2", "=F6", "~=3D",  // F0
            "=B0", ".", "=B7", "sqrt", "=FC", "=B2", "o", " ",  // F8
        },
        {
            // from ISO 8859-1
            "?", "?", "?", "?", "?", "?", "?", "?",  // 80
            "?", "?", "?", "?", "?", "?", "?", "?",  // 88
            "?", "?", "?", "?", "?", "?", "?", "?",  // 90
            "?", "?", "?", "?", "?", "?", "?", "?",  // 98
            "=A0", "=A1", "=A2", "=A3", "=A4", "=A5", "=A6", "=A7",  // A0
            "=A8", "=A9", "=AA", "=AB", "=AC", "=AD", "=AE", "=AF",  // A8
            "=B0", "=B1", "=B2", "=B3", "=B4", "=B5", "=B6", "=B7",  // B0
            "=B8", "=B9", "=BA", "=BB", "=BC", "=BD", "=BE", "=BF",  // B8
            "=C0", "=C1", "=C2", "=C3", "=C4", "=C5", "=C6", "=C7",  // C0
            "=C8", "=C9", "=CA", "=CB", "=CC", "=CD", "=CE", "=CF",  // C8
            "=D0", "=D1", "=D2", "=D3", "=D4", "=D5", "=D6", "=D7",  // D0
            "=D8", "=D9", "=DA", "=DB", "=DC", "=DD", "=DE", "=DF",  // D8
            "=E0", "=E1", "=E2", "=E3", "=E4", "=E5", "=E6", "=E7",  // E0
            "=E8", "=E9", "=EA", "=EB", "=EC", "=ED", "=EE", "=EF",  // E8
            "=F0", "=F1", "=F2", "=F3", "=F4", "=F5", "=F6", "=F7",  // F0
            "=F8", "=F9", "=FA", "=FB", "=FC", "=FD", "=FE", "=FF",  // F8
        },
        {
            // from IBM PC
            "=C7", "=FC", "=E9", "=E2", "=E4", "=E0", "=E5", "=E7",  // 80
            "=EA", "=EB", "=E8", "=EF", "=EE", "=EC", "=C4", "=C5",  // 88
            "=C9", "=E6", "=C6", "=F4", "=F6", "=F2", "=FB", "=F9",  // 90
            "=FF", "=D6", "=DC", "=A2", "=A3", "=A5", "Pt", "f",  // 98
            "=E1", "=ED", "=F3", "=FA", "=F1", "=D1", "=AA", "=BA",  // A0
            "=BF", "-", "=AC", "=BD", "=BC", "=A1", "=AB", "=BB",  // A8
            "#", "#", "#", "|", "|", "|", "|", "+",  // B0
            "+", "|", "|", "+", "+", "+", "+", "+",  // B8
            "+", "-", "-", "|", "-", "+", "|", "|",  // C0
            "+", "+", "=3D", "=3D", "|", "=3D", "+", "=3D",  // C8
            "-", "=3D", "-", "+", "+", "+", "+", "|",  // D0
            "+", "+", "+", "#", "n", "|", "|", "~",  // D8
            "alpha", "=DF", "Gamma", "pi", "Sigma", "sigma", "=B5", "tau",  // E0
            "Phi", "Theta", "Omega", "delta", "infty", "phi", "in", "cap",  // E8
            "=3D=3D", "=B1", ">=3D", "<=3D", "integ1", "integ2", "=F7", "~=3D",  // F0
            "=B0", ".", "=B7", "sqrt", "^n", "=B2", "o", " ",  // F8
        },
        {
            // from Macintosh
            "=C4", "=C5", "=C7", "=C9", "=D1", "=D6", "=DC", "=E1",  // 80
            "=E0", "=E2", "=E4", "=E3", "=E5", "=E7", "=E9", "=E8",  // 88
            "=EA", "=EB", "=ED", "=EC", "=EE", "=EF", "=F1", "=F3",  // 90
            "=F2", "=F4", "=F6", "=F5", "=FA", "=F9", "=FB", "=FC",  // 98
            "=BE", "=B0", "=A2", "=A3", "=A7", "o", "=B6", "=DF",  // A0
            "=AE", "=A9", "TM", "=B4", "=A8", "=AD", "=C6", "=D8",  // A8
            "?", "=B1", "=B2", "=B3", "=A5", "=B5", "=A6", "?",  // B0
            "?", "=B9", "=BC", "=AA", "=BA", "=BD", "=E6", "=F8",  // B8
            "=BF", "=A1", "=AC", "?", "f", "~=3D", "?", "=AB",  // C0
            "=BB", "..", " ", "=C0", "=C3", "=D5", "OE", "oe",  // C8
            "=D0", "-", "\"", "\"", "`", "'", "/", "=D7",  // D0
            "=FF", "?", "?", "=A4", "?", "=DD", "=DE", "?",  // D8
            "?", "=B7", "?", "?", "?", "=C2", "=CA", "=C1",  // E0
            "=CB", "=C8", "=CD", "=CE", "=CF", "=CC", "=D3", "=D4",  // E8
            "=F0", "=D2", "=DA", "=DB", "=D9", "?", "?", "?",  // F0
            "=AF", "?", "?", "?", "=B8", "=FD", "=FE", "?",  // F8
        },
    },
};
// clang-format on

// The decimal conversion of the C library's atoi, without its undefined
// behaviour on overflow: a value out of range saturates.
int to_int(std::string_view s) {
  return static_cast<int>(parse_c_number(s, INT_MIN, INT_MAX).value);
}

// Next word of `s` from `pos`, words separated by blanks only.
std::string_view next_word(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && s[pos] == ' ') ++pos;
  std::size_t start = pos;
  while (pos < s.size() && s[pos] != ' ') ++pos;
  return s.substr(start, pos - start);
}

}  // namespace

void charset_reset() { charset = 2; }

void charset_set(std::string_view value) {
  // The value is a C text in the message: it ends at a NUL.
  value = value.substr(0, value.find('\0'));
  std::size_t skip = 0;
  while (skip < value.size() && is_space(static_cast<unsigned char>(value[skip]))) ++skip;
  value.remove_prefix(skip);
  debug(5, "^ACHARSET: %.*s", static_cast<int>(value.size()), value.data());

  std::size_t pos = 0;
  std::string_view name = next_word(value, pos);
  if (name.empty()) return;
  std::string_view level_word = next_word(value, pos);
  int level = level_word.empty() ? 2 : to_int(level_word);

  charset = 0;
  std::size_t found = std::size(level_2_opt);
  if (level == 2) {
    for (std::size_t i = 0; i < std::size(level_2_opt); ++i) {
      if (name == level_2_opt[i]) {
        charset = level_2_chrs[i];
        found = i;
        break;
      }
    }
  }
  if (charset != 0) debug(5, "charset=%d (%s)", charset, level_2_opt[found]);
}

const char* charset_xlate(int c, int kind) {
  // Out-of-range codes would index outside the table.
  if (charset < 0 || charset >= k_sets || kind < 0 || kind >= k_kinds) return nullptr;
  return xtab[kind][charset][c & 0x7F];
}

}  // namespace talvern
