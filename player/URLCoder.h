// Form encoding (application/x-www-form-urlencoded) of the channel-list
// request, and its reverse.
#ifndef QEM_URLCODER_H
#define QEM_URLCODER_H

#include <string>

class URLEncoder {
 public:
  // ASCII letters and digits pass unchanged, a space becomes "+", every other
  // byte becomes "%" and its value in two lower-case hexadecimal digits.
  static std::string encode(std::string text);
  // True for ASCII letters and digits.
  static bool isOrdinaryChar(char c);
};

class URLDecoder {
 public:
  // "+" becomes a space; "%" and the two characters after it become the
  // character whose code they give in hexadecimal; other characters are
  // copied. A "%" with fewer than two characters after it is copied as it is.
  static std::string decode(std::string text);
  // Reads text as a hexadecimal number, one getAsDec value per character,
  // weighted by the power of 16 of its place.
  static int convertToDec(const char* text);
  // Lower-cases the first character of hex in place and maps it: "a".."g"
  // to 10..16, a digit to its value, anything else to 0.
  static int getAsDec(char* hex);
};

#endif
