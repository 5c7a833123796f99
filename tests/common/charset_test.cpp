/*
 * Compares the character translation of charset_xlate with a reference kept as text tables, and
 * checks how charset_set picks a set from a name and a level. parse_rows and parse_cell turn the
 * tables into strings, and the table test walks codes 128 to 255 through four sets and three kinds
 * of output. The chosen set is the global variable charset, which tests assign directly or change
 * through charset_set and charset_reset. Kind 0 is ASCII text, kind 1 Latin-1 and kind 2
 * quoted-printable; the reference for kind 2 is derived from that for kind 1.
 */
#include "common/charset.h"

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "support/test_env.h"

namespace {

using talvern::charset;
using talvern::charset_reset;
using talvern::charset_set;
using talvern::charset_xlate;

// Reference translation rows. Columns: code, IBM PC to Latin-1, IBM PC to
// ASCII, Macintosh to Latin-1, Macintosh to ASCII, Latin-1 to ASCII. A cell
// 0xNN is the one ISO 8859-1 character of that code; "..." is ASCII text.
constexpr std::string_view k_rows = R"rows(
| 80 | 0xC7 | "C" | 0xC4 | "Ae" | "?" |
| 81 | 0xFC | "ue" | 0xC5 | "A" | "?" |
| 82 | 0xE9 | "e" | 0xC7 | "C" | "?" |
| 83 | 0xE2 | "a" | 0xC9 | "E" | "?" |
| 84 | 0xE4 | "ae" | 0xD1 | "N" | "?" |
| 85 | 0xE0 | "a" | 0xD6 | "Oe" | "?" |
| 86 | 0xE5 | "a" | 0xDC | "Ue" | "?" |
| 87 | 0xE7 | "c" | 0xE1 | "a" | "?" |
| 88 | 0xEA | "e" | 0xE0 | "a" | "?" |
| 89 | 0xEB | "e" | 0xE2 | "a" | "?" |
| 8A | 0xE8 | "e" | 0xE4 | "ae" | "?" |
| 8B | 0xEF | "i" | 0xE3 | "a" | "?" |
| 8C | 0xEE | "i" | 0xE5 | "a" | "?" |
| 8D | 0xEC | "i" | 0xE7 | "c" | "?" |
| 8E | 0xC4 | "Ae" | 0xE9 | "e" | "?" |
| 8F | 0xC5 | "A" | 0xE8 | "e" | "?" |
| 90 | 0xC9 | "E" | 0xEA | "e" | "?" |
| 91 | 0xE6 | "ae" | 0xEB | "e" | "?" |
| 92 | 0xC6 | "AE" | 0xED | "i" | "?" |
| 93 | 0xF4 | "o" | 0xEC | "i" | "?" |
| 94 | 0xF6 | "oe" | 0xEE | "i" | "?" |
| 95 | 0xF2 | "o" | 0xEF | "i" | "?" |
| 96 | 0xFB | "u" | 0xF1 | "n" | "?" |
| 97 | 0xF9 | "u" | 0xF3 | "o" | "?" |
| 98 | 0xFF | "y" | 0xF2 | "o" | "?" |
| 99 | 0xD6 | "Oe" | 0xF4 | "o" | "?" |
| 9A | 0xDC | "Ue" | 0xF6 | "oe" | "?" |
| 9B | 0xA2 | "c" | 0xF5 | "o" | "?" |
| 9C | 0xA3 | "#" | 0xFA | "u" | "?" |
| 9D | 0xA5 | "Y" | 0xF9 | "u" | "?" |
| 9E | "Pt" | "Pt" | 0xFB | "u" | "?" |
| 9F | "f" | "f" | 0xFC | "ue" | "?" |
| A0 | 0xE1 | "a" | 0xBE | "+" | " " |
| A1 | 0xED | "i" | 0xB0 | "o" | "!" |
| A2 | 0xF3 | "o" | 0xA2 | "c" | "c" |
| A3 | 0xFA | "u" | 0xA3 | "#" | "#" |
| A4 | 0xF1 | "n" | 0xA7 | "S" | "?" |
| A5 | 0xD1 | "N" | "o" | "o" | "Y" |
| A6 | 0xAA | "a" | 0xB6 | "?" | 0x7C |
| A7 | 0xBA | "o" | 0xDF | "ss" | "S" |
| A8 | 0xBF | "?" | 0xAE | "R" | 0x22 |
| A9 | "-" | "-" | 0xA9 | "c" | "(C)" |
| AA | 0xAC | "!" | "TM" | "TM" | "a" |
| AB | 0xBD | ".5" | 0xB4 | "'" | "<<" |
| AC | 0xBC | "?" | 0xA8 | "?" | "-" |
| AD | 0xA1 | "!" | 0xAD | "<>" | "-" |
| AE | 0xAB | "<<" | 0xC6 | "AE" | "(R)" |
| AF | 0xBB | ">>" | 0xD8 | "0" | "-" |
| B0 | "#" | "#" | "?" | "?" | "o" |
| B1 | "#" | "#" | 0xB1 | "+-" | "+-" |
| B2 | "#" | "#" | 0xB2 | "<=" | "^2" |
| B3 | 0x7C | 0x7C | 0xB3 | ">=" | "^3" |
| B4 | 0x7C | 0x7C | 0xA5 | "Y" | "'" |
| B5 | 0x7C | 0x7C | 0xB5 | "mu" | "mu" |
| B6 | 0x7C | 0x7C | 0xA6 | "d" | "P" |
| B7 | "+" | "+" | "?" | "?" | "." |
| B8 | "+" | "+" | "?" | "?" | "," |
| B9 | 0x7C | 0x7C | 0xB9 | "pi" | "^1" |
| BA | 0x7C | 0x7C | 0xBC | "?" | "o" |
| BB | "+" | "+" | 0xAA | "a" | ">>" |
| BC | "+" | "+" | 0xBA | "o" | "1/4" |
| BD | "+" | "+" | 0xBD | "O" | "1/2" |
| BE | "+" | "+" | 0xE6 | "ae" | "3/4" |
| BF | "+" | "+" | 0xF8 | "o" | "?" |
| C0 | "+" | "+" | 0xBF | "?" | "A" |
| C1 | "-" | "-" | 0xA1 | "!" | "A" |
| C2 | "-" | "-" | 0xAC | "!" | "A" |
| C3 | 0x7C | 0x7C | "?" | "?" | "A" |
| C4 | "-" | "-" | "f" | "f" | "Ae" |
| C5 | "+" | "+" | "~=" | "~=" | "A" |
| C6 | 0x7C | 0x7C | "?" | "?" | "AE" |
| C7 | 0x7C | 0x7C | 0xAB | ">>" | "C" |
| C8 | "+" | "+" | 0xBB | "<<" | "E" |
| C9 | "+" | "+" | ".." | ".." | "E" |
| CA | "=" | "=" | " " | " " | "E" |
| CB | "=" | "=" | 0xC0 | "A" | "E" |
| CC | 0x7C | 0x7C | 0xC3 | "A" | "I" |
| CD | "=" | "=" | 0xD5 | "O" | "I" |
| CE | "+" | "+" | "OE" | "OE" | "I" |
| CF | "=" | "=" | "oe" | "oe" | "I" |
| D0 | "-" | "-" | 0xD0 | "-" | "D" |
| D1 | "=" | "=" | "-" | "-" | "N" |
| D2 | "-" | "-" | 0x22 | 0x22 | "O" |
| D3 | "+" | "+" | 0x22 | 0x22 | "O" |
| D4 | "+" | "+" | 0x60 | 0x60 | "O" |
| D5 | "+" | "+" | "'" | "'" | "O" |
| D6 | "+" | "+" | "/" | "/" | "Oe" |
| D7 | 0x7C | 0x7C | 0xD7 | "?" | "x" |
| D8 | "+" | "+" | 0xFF | "y" | "O" |
| D9 | "+" | "+" | "?" | "?" | "U" |
| DA | "+" | "+" | "?" | "?" | "U" |
| DB | "#" | "#" | 0xA4 | "?" | "U" |
| DC | "n" | "n" | "?" | "?" | "Ue" |
| DD | 0x7C | 0x7C | 0xDD | "?" | "Y" |
| DE | 0x7C | 0x7C | 0xDE | "?" | "?" |
| DF | "~" | "~" | "?" | "?" | "ss" |
| E0 | "alpha" | "a" | "?" | "?" | "a" |
| E1 | 0xDF | "ss" | 0xB7 | "?" | "a" |
| E2 | "Gamma" | "?" | "?" | "?" | "a" |
| E3 | "pi" | "pi" | "?" | "?" | "a" |
| E4 | "Sigma" | "?" | "?" | "?" | "ae" |
| E5 | "sigma" | "?" | 0xC2 | "?" | "a" |
| E6 | 0xB5 | "mu" | 0xCA | "?" | "ae" |
| E7 | "tau" | "?" | 0xC1 | "?" | "c" |
| E8 | "Phi" | "?" | 0xCB | "?" | "e" |
| E9 | "Theta" | "?" | 0xC8 | "?" | "e" |
| EA | "Omega" | "O" | 0xCD | "?" | "e" |
| EB | "delta" | "d" | 0xCE | "?" | "e" |
| EC | "infty" | "?" | 0xCF | "?" | "i" |
| ED | "phi" | "o" | 0xCC | "?" | "i" |
| EE | "in" | "?" | 0xD3 | "?" | "i" |
| EF | "cap" | "?" | 0xD4 | "?" | "i" |
| F0 | "==" | "==" | 0xF0 | "?" | "?" |
| F1 | 0xB1 | "+-" | 0xD2 | "?" | "n" |
| F2 | ">=" | ">=" | 0xDA | "?" | "o" |
| F3 | "<=" | "<=" | 0xDB | "?" | "o" |
| F4 | "integ1" | "?" | 0xD9 | "?" | "o" |
| F5 | "integ2" | "?" | "?" | "?" | "o" |
| F6 | 0xF7 | "/" | "?" | "?" | "oe" |
| F7 | "~=" | "~=" | "?" | "?" | "/" |
| F8 | 0xB0 | "?" | 0xAF | "?" | "o" |
| F9 | "." | "." | "?" | "?" | "u" |
| FA | 0xB7 | "-" | "?" | "?" | "u" |
| FB | "sqrt" | "?" | "?" | "?" | "u" |
| FC | "^n" | "^n" | 0xB8 | "?" | "ue" |
| FD | 0xB2 | "^2" | 0xFD | "?" | "y" |
| FE | "o" | "o" | 0xFE | "?" | "?" |
| FF | " " | " " | "?" | "?" | "y" |
)rows";

// Rows in which ASCII input differs from IBM PC input: code, to Latin-1, to
// ASCII.
constexpr std::string_view k_ascii_rows = R"rows(
| 80 | 0xC7 | "Ae" |
| 85 | 0xE0 | "Oe" |
| 86 | 0xE5 | "Ue" |
| 8A | 0xE8 | "ae" |
| 97 | 0xF9 | "ue" |
| 9E | "Pt" | "ss" |
| 9F | "f" | "ss" |
| C4 | 0xC4 | "Ae" |
| D6 | 0xD6 | "Oe" |
| DC | 0xDC | "Ue" |
| DF | 0xDF | "ss" |
| E4 | 0xE4 | "ae" |
| F6 | 0xF6 | "oe" |
| FC | 0xFC | "ue" |
)rows";

// Gives the bytes a cell stands for: 0xC7 becomes one byte, "Ae" becomes two. Blanks go before the
// quotes are removed, so padding vanishes while the blank inside " " survives.
std::string parse_cell(std::string cell) {
  while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
  while (!cell.empty() && cell.back() == ' ') cell.pop_back();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // 0x7C gives the bar character, which could not be written as itself, since parse_rows splits at
  // bars.
  if (cell.rfind("0x", 0) == 0)
    return std::string(1, static_cast<char>(std::stoi(cell.substr(2), nullptr, 16)));
  EXPECT_TRUE(cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') << cell;
  // Nothing is unescaped between the quotes, which is why the double quote itself appears in the
  // tables as 0x22.
  return cell.substr(1, cell.size() - 2);
}

// code -> cells after the code column.
std::map<int, std::vector<std::string>> parse_rows(std::string_view text, std::size_t columns) {
  // A code listed twice would replace its earlier row and leave the map one entry short, which the
  // size checks in TableMatchesReference then report.
  std::map<int, std::vector<std::string>> rows;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    // The raw strings begin with a line break right after the opening parenthesis, so the first
    // line is empty; substr(1) below would throw on it.
    if (line.empty()) continue;
    std::vector<std::string> cells;
    std::istringstream fields(line.substr(1));  // after the leading "|"
    // The closing bar ends the last field and getline gives no empty field after it, so a line of
    // k_rows yields six cells: the code and five columns.
    std::string field;
    while (std::getline(fields, field, '|')) cells.push_back(field);
    EXPECT_EQ(cells.size(), columns + 1) << line;
    // stoi skips the blank in front and stops at the one behind, so " 80 " gives 128 without
    // trimming.
    int code = std::stoi(cells[0], nullptr, 16);
    // With the code gone, index 0 is the first translation column: for k_rows, 0 and 1 are IBM PC,
    // 2 and 3 Macintosh, and 4 Latin-1 to ASCII.
    cells.erase(cells.begin());
    for (auto& cell : cells) cell = parse_cell(cell);
    rows[code] = cells;
  }
  return rows;
}

// Quoted-printable form of an ISO 8859-1 entry: an 8-bit character as "=XX",
// and "=" itself escaped so that a decoder reads back the entry.
std::string quoted_printable(const std::string& latin1) {
  // The cast matters where plain char is signed: 0xC7 would be negative there and fail the
  // comparison with 160.
  if (latin1.size() == 1 && static_cast<unsigned char>(latin1[0]) >= 160) {
    // Room for "=C7" and the terminating zero.
    char buf[4];
    std::snprintf(buf, sizeof buf, "=%02X", static_cast<unsigned char>(latin1[0]));
    return buf;
  }
  std::string out;
  // Longer entries are text, in which only the equals sign needs escaping: ">=" becomes ">=3D".
  for (char ch : latin1) out += ch == '=' ? std::string("=3D") : std::string(1, ch);
  return out;
}

// Makes a null result comparable, since a std::string cannot be built from a null pointer. No
// reference entry reads "<null>", so an unexpected null shows up as a plain mismatch.
std::string xlate(int c, int kind) {
  const char* s = charset_xlate(c, kind);
  return s ? s : "<null>";
}

class CharsetTest : public talvern_test::TalvernTest {
 protected:
  // Debug output of one charset_set call at verbosity `level`.
  std::string set_with_debug(std::string_view value, int level) {
    // The level has to be set before the call that is to write, and it stays set after the return.
    talvern::verbose = level;
    talvern_test::OutputCapture err(stderr);
    charset_set(value);
    return err.finish();
  }
};

// Expected codes are 0 ASCII, 1 Latin-1, 2 IBM PC and 3 Macintosh. An unknown name or level also
// ends at 0, so a mistyped value behaves like ASCII and does not keep the former set.
TEST_F(CharsetTest, SetChoosesByNameAndLevel) {
  struct Case {
    std::string_view value;
    int expected;
  };
  // One case a line, each with its reason.
  // clang-format off
  const Case cases[] = {
      {"IBMPC 2", 2},
      {"PC-8", 2},
      {"LATIN-1", 1},
      {"LATIN-1 2", 1},
      {"AMIGA", 1},
      {"MAC 2", 3},
      {"ASCII", 0},
      {"VT100", 0},
      {"KOI8-R 2", 0},        // not a known name
      {"ibmpc", 0},           // names are compared exactly
      {"IBMPC 3", 0},         // only level 2 is known
      {"IBMPC\t2", 0},        // only blanks separate words
      {" \t\r\nMAC 2", 3},    // leading white space is skipped
      {"MAC   2", 3},         // runs of blanks separate like one
      {"MAC 2 extra", 3},     // further words are ignored
      {"MAC 02", 3},          // the level is a decimal number
      {"MAC 2\r\n", 3},       // and ends at its first non-digit
      {"MAC +2", 3},
      {"MAC x", 0},
      {"MAC 4294967298", 0},  // out of range, never wraps to 2
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    // Starting from a different code makes a call that changes nothing fail: a case expecting 3
    // starts at 1, the others at 3.
    charset = c.expected == 3 ? 1 : 3;  // anything but the expected code
    charset_set(c.value);
    EXPECT_EQ(charset, c.expected);
  }
}

TEST_F(CharsetTest, SetWritesDebugLinesAtLevel5) {
  struct Case {
    std::string_view value;
    int verbose;
    std::string_view out;
    int expected;
  };
  // The first line echoes the value without its leading white space; the second appears only for a
  // known name, so VT100 writes one line although the set changes to 0. The same value at level 4
  // writes nothing but still selects.
  const Case cases[] = {
      {"  MAC 2", 5, "^ACHARSET: MAC 2\ncharset=3 (MAC)\n", 3},
      {"PC-8", 5, "^ACHARSET: PC-8\ncharset=2 (PC-8)\n", 2},
      {"AMIGA 2", 5, "^ACHARSET: AMIGA 2\ncharset=1 (AMIGA)\n", 1},
      {"VT100", 5, "^ACHARSET: VT100\n", 0},
      {"MAC 2", 4, "", 3},
      // Nothing to choose by: only the first line, the set stays as it was.
      {"", 5, "^ACHARSET: \n", 1},
      {"   ", 5, "^ACHARSET: \n", 1},
      {" \t\r\n", 5, "^ACHARSET: \n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    // The blank values must leave this 1 alone. For AMIGA 2 the expected code is 1 as well, so
    // there the second output line is what shows that a choice was made.
    charset = 1;
    EXPECT_EQ(set_with_debug(c.value, c.verbose), c.out);
    EXPECT_EQ(charset, c.expected);
  }
}

TEST_F(CharsetTest, TableMatchesReference) {
  const auto rows = parse_rows(k_rows, 5);
  const auto ascii_rows = parse_rows(k_ascii_rows, 2);
  // Asserted before the loop because rows.at throws for a missing code; 128 different keys also
  // rule out a row entered twice.
  ASSERT_EQ(rows.size(), 128u);
  ASSERT_EQ(ascii_rows.size(), 14u);

  for (int c = 128; c < 256; ++c) {
    const auto& r = rows.at(c);
    // expected[set][kind] for kinds 0 and 1; sets 0 ASCII, 1 Latin-1, 2 IBM
    // PC, 3 Macintosh.
    std::string expected[4][2] = {
        {r[1], r[0]},
        {r[4], c >= 160 ? std::string(1, static_cast<char>(c)) : "?"},
        {r[1], r[0]},
        {r[3], r[2]},
    };
    // ASCII input starts as a copy of the IBM PC row and has both cells replaced for the fourteen
    // listed codes. Code 0x80, for instance, changes from "C" to "Ae" as ASCII text. The columns
    // stand in the opposite order to the kinds, hence the crossed indexes.
    if (auto it = ascii_rows.find(c); it != ascii_rows.end()) {
      expected[0][0] = it->second[1];
      expected[0][1] = it->second[0];
    }
    for (int set = 0; set < 4; ++set) {
      // Assigned directly, so a mistake in the name parsing of charset_set cannot disturb the
      // table comparison.
      charset = set;
      SCOPED_TRACE("set " + std::to_string(set) + " char " + std::to_string(c));
      EXPECT_EQ(xlate(c, 0), expected[set][0]);
      EXPECT_EQ(xlate(c, 1), expected[set][1]);
      EXPECT_EQ(xlate(c, 2), quoted_printable(expected[set][1]));
      // Mail headers and quoted-printable bodies take 7-bit text only.
      for (int kind : {0, 2}) {
        // Kind 1 is left out because it may hold 8-bit characters. Those fail here whether char is
        // signed, where they are negative, or unsigned, where they are above 126.
        for (char ch : xlate(c, kind)) EXPECT_TRUE(ch >= ' ' && ch < 127) << "kind " << kind;
      }
    }
  }
}

// These expectations are written out by hand and do not pass through the table parser. Code 205
// under IBM PC is "=" in the first two kinds and "=3D" in the third.
TEST_F(CharsetTest, XlateKnownEntries) {
  struct Case {
    std::string_view set;  // CHARSET value, empty for the start value
    int c;
    std::string_view ascii, latin1, qp;
  };
  const Case cases[] = {
      {"", 132, "ae", "\xE4", "=E4"},
      {"", 224, "a", "alpha", "alpha"},
      {"", 254, "o", "o", "o"},
      {"", 128, "C", "\xC7", "=C7"},
      {"", 205, "=", "=", "=3D"},
      {"", 240, "==", "==", "=3D=3D"},
      {"", 242, ">=", ">=", ">=3D"},
      {"", 255, " ", " ", " "},
      {"LATIN-1 2", 233, "e", "\xE9", "=E9"},
      {"LATIN-1 2", 150, "?", "?", "?"},
      {"LATIN-1 2", 160, " ", "\xA0", "=A0"},
      {"ASCII 2", 132, "ae", "\xE4", "=E4"},
      {"ASCII 2", 228, "ae", "\xE4", "=E4"},
      {"ASCII 2", 128, "Ae", "\xC7", "=C7"},
      {"MAC 2", 165, "o", "o", "o"},
      {"MAC 2", 197, "~=", "~=", "~=3D"},
      {"MAC 2", 128, "Ae", "\xC4", "=C4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.set) + " " + std::to_string(c.c));
    charset_reset();
    // An empty set name tests the state charset_reset leaves, without any charset_set call after
    // it.
    if (!c.set.empty()) charset_set(c.set);
    EXPECT_EQ(xlate(c.c, 0), c.ascii);
    EXPECT_EQ(xlate(c.c, 1), c.latin1);
    EXPECT_EQ(xlate(c.c, 2), c.qp);
  }
}

TEST_F(CharsetTest, XlateUsesLowSevenBits) {
  // EXPECT_EQ on two char pointers compares addresses, so the calls below must return the very
  // same table entry, not merely equal text. 132, 4, -124 and 0x184 all have 4 in their low seven
  // bits.
  const char* e4 = charset_xlate(132, 0);
  EXPECT_EQ(charset_xlate(4, 0), e4);
  EXPECT_EQ(charset_xlate(static_cast<signed char>(0x84), 0), e4);  // a plain char on most hosts
  EXPECT_EQ(charset_xlate(0x184, 0), e4);
}

TEST_F(CharsetTest, ResetRestoresIbmPc) {
  charset_set("LATIN-1");
  charset_reset();
  EXPECT_EQ(charset, 2);
  // Under Latin-1 code 132 gives "?", so "ae" shows that translation follows the reset too.
  EXPECT_EQ(xlate(132, 0), "ae");
}

TEST_F(CharsetTest, XlateGivesNullOutsideKnownSetsAndKinds) {
  // 4 is the first number past the known sets 0 to 3, and -1 lies just below them.
  for (int set : {4, 100, -1}) {
    charset = set;
    EXPECT_EQ(charset_xlate(132, 0), nullptr) << "set " << set;
  }
  // A known set is needed again, otherwise the null would come from the set and say nothing about
  // the kind.
  charset = 2;
  for (int kind : {3, -1}) EXPECT_EQ(charset_xlate(132, kind), nullptr) << "kind " << kind;
}

}  // namespace
