// The lexical layer of the config compiler: tokens, nested comments, keywords,
// numbers with $1..$9 arguments, and the one format of syntax errors.
#include <algorithm>
#include <string>

#include "libvelt/compiler.h"

#include "libvelt/foundation.h"

namespace libvelt {

namespace {
// Control characters, the space and every byte from 128 up separate tokens.
bool isSeparator(char c) { return static_cast<int8_t>(c) <= 32; }
bool endsToken(char c) { return isSeparator(c) || c == '('; }
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An optional sign and the leading decimal digits, like atoi but without overflow:
// values beyond the int range saturate, so the range checks still reject them.
int64_t parseInteger(const char* p) {
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  int64_t value = 0;
  for (; isDigit(*p); ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) value = INT64_C(1) << 40;
  }
  return negative ? -value : value;
}
}  // namespace

const char* Compiler::nextToken() {
  for (;; ++in) {
    const char ch = *in;
    if (ch == 0) error("unexpected end of config");
    if (ch == '\n') ++line;
    if (ch == '(') {
      state = state >= 0 ? state + 1 : 1;
    } else if (state > 0 && ch == ')') {
      --state;
    } else if (state < 0 && isSeparator(ch)) {
      state = 0;
    } else if (state == 0 && !isSeparator(ch)) {
      state = -1;
      return in;
    }
  }
}

bool Compiler::tokenIs(const char* word) const {
  const char* p = in;
  for (; *word != 0; ++p, ++word)
    if (endsToken(*p) || fold(*p) != fold(*word)) return false;
  return endsToken(*p);
}

int Compiler::readKeyword(const char* const* list) {
  nextToken();
  for (int i = 0; list[i] != nullptr; ++i)
    if (tokenIs(list[i])) return i;
  configError("unexpected");
}

void Compiler::expect(const char* word) {
  nextToken();
  if (!tokenIs(word)) configError("expected", word);
}

int Compiler::readNumber(int low, int high) {
  nextToken();
  int64_t value = 0;
  if (in[0] == '$' && in[1] >= '1' && in[1] <= '9') {
    if (in[2] == '+') value = parseInteger(in + 3);
    if (args != nullptr) value += args[in[1] - '1'];
  } else if (isDigit(in[0]) || in[0] == '-') {
    value = parseInteger(in);
  } else {
    configError("expected a number");
  }
  if (value < low) configError("number too low");
  if (value > high) configError("number too high");
  return static_cast<int>(value);
}

void Compiler::configError(const char* msg, const char* expected) const {
  constexpr size_t kTokenLimit = 40, kMessageLimit = 40, kExpectedLimit = 20;
  // Only the last seven digits of a line number fit the message.
  std::string number = std::to_string(line);
  if (number.size() > 7) number.erase(0, number.size() - 7);
  std::string text = "Config line " + number + " at ";
  for (const char* p = in; text.size() < kTokenLimit && !isSeparator(*p); ++p) text += *p;
  text += ": ";
  text.append(msg, std::min(std::char_traits<char>::length(msg), kMessageLimit));
  if (expected != nullptr) {
    text += ", expected: ";
    text.append(expected, std::min(std::char_traits<char>::length(expected), kExpectedLimit));
  }
  error(text.c_str());
}

}  // namespace libvelt
