// Form encoding of the channel-list request and the reverse decoding.
#include "URLCoder.h"

#include <string.h>

bool URLEncoder::isOrdinaryChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string URLEncoder::encode(std::string text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // At worst every byte becomes three characters, so one reservation covers the whole output.
  out.reserve(text.size() * 3);
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // The byte is widened as unsigned so that a value above 127 indexes the table by its own two
      // digits; byte 0xE9 gives "%e9".
      unsigned char b = (unsigned char)c;
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0x0f];
    }
  }
  return out;
}

int URLDecoder::getAsDec(char* hex) {
  char c = hex[0];
  // The lower-cased character is written back into the caller's buffer, which is why the argument
  // is not const.
  if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  hex[0] = c;
  if (c >= 'a' && c <= 'g') return c - 'a' + 10;
  if (c >= '0' && c <= '9') return c - '0';
  return 0;
}

int URLDecoder::convertToDec(const char* text) {
  unsigned value = 0;   // wraps like the int it is returned as
  size_t n = strlen(text);
  for (size_t i = 0; i < n; ++i) {
    char one[2] = {text[i], 0};
    // For "1F": 0 * 16 + 1 = 1, then 1 * 16 + 15 = 31.
    value = value * 16u + (unsigned)getAsDec(one);
  }
  return (int)value;
}

std::string URLDecoder::decode(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && text.size() - i >= 3) {
      // The two characters are read whether or not they are hexadecimal digits; one that is not
      // counts as 0. i += 2 below skips past them.
      char pair[3] = {text[i + 1], text[i + 2], 0};
      out += (char)convertToDec(pair);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}
