// The form codec, the decimal reader and the XML reader layer.
#include <string.h>

#include <gtest/gtest.h>

#include "CUpdateChannel.h"
#include "URLCoder.h"
#include "XMLParser.h"

// Every byte other than an ASCII letter or digit becomes "%" and two lower-case hex digits, except
// space, which becomes "+"; so ".", "_" and "~" are escaped too.
TEST(ChlistCodec, Encode) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"AZaz09", "AZaz09"},
      {" ", "+"},
      {".", "%2e"}, {"_", "%5f"}, {"<", "%3c"}, {"=", "%3d"}, {"\"", "%22"}, {"/", "%2f"},
      {"+", "%2b"}, {"%", "%25"}, {"~", "%7e"},
      {"\n", "%0a"}, {std::string(1, '\0'), "%00"},            // always two digits
      {"\xE4\xB8\xAD", "%e4%b8%ad"},                           // bytes, not sign-extended chars
      {"<X_GET peer_id=\" \"", "%3cX%5fGET+peer%5fid%3d%22+%22"},
  };
  for (const Case& k : cases) EXPECT_EQ(URLEncoder::encode(k.in), k.out) << k.in;
}

TEST(ChlistCodec, IsOrdinaryChar) {
  // The loop starts at -128 so that chars with the high bit set, which are negative where char is
  // signed, are checked too; none of them is ordinary.
  for (int c = -128; c < 128; ++c) {
    bool want = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    EXPECT_EQ(URLEncoder::isOrdinaryChar((char)c), want) << c;
  }
}

// Decoding turns "+" into a space and "%" plus two characters into one byte, reading the two as
// hex without checking them: "%gg" gives 16*16+16 = 272, of which the char keeps the low byte 16,
// and "z" counts as 0, so "%zz" gives a zero byte.
TEST(ChlistCodec, Decode) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a+b", "a b"},
      {"%3c%2F%5f", "</_"},
      {"%41%4a", "AJ"},
      {"100%", "100%"},       // a "%" without two characters after it is copied
      {"%4", "%4"},
      {"%zz", std::string(1, '\0')},
      {"%gg", std::string(1, (char)(16 * 16 + 16))},
      {"plain", "plain"},
      {"", ""},
  };
  for (const Case& k : cases) EXPECT_EQ(URLDecoder::decode(k.in), k.out) << k.in;
  // Round trip of every byte value.
  std::string all;
  // All 256 values, "+", "%" and the zero byte among them, must come back unchanged from encode
  // and then decode, which needs "+" and "%" to be escaped by the encoder.
  for (int c = 0; c < 256; ++c) all += (char)c;
  EXPECT_EQ(URLDecoder::decode(URLEncoder::encode(all)), all);
}

TEST(ChlistCodec, ConvertToDecAndGetAsDec) {
  // Digits are read most significant first, multiplying by 16 at each step: "1A" is 1*16+10 = 26
  // and "100" is 1*256 = 256; upper and lower case agree.
  EXPECT_EQ(URLDecoder::convertToDec("1A"), 26);
  EXPECT_EQ(URLDecoder::convertToDec("ff"), 255);
  EXPECT_EQ(URLDecoder::convertToDec("100"), 256);
  // "g" is worth 16 and "x" is worth 0, so letters past "f" are not rejected but give these
  // values.
  EXPECT_EQ(URLDecoder::convertToDec("g"), 16);
  EXPECT_EQ(URLDecoder::convertToDec("x1"), 1);
  EXPECT_EQ(URLDecoder::convertToDec(""), 0);
  // Ten "f" digits make 16^10-1; an int keeps only the low 32 bits, all ones, which read as -1.
  EXPECT_EQ(URLDecoder::convertToDec("ffffffffff"), -1);   // wraps, no overflow trap
  // An array is used instead of a string literal because getAsDec writes the lower-cased character
  // back into its argument.
  char t[] = "C";
  EXPECT_EQ(URLDecoder::getAsDec(t), 12);
  EXPECT_STREQ(t, "c");   // lower-cased in place
  char u[] = "?";
  // A character that is neither a digit nor a letter gives 0.
  EXPECT_EQ(URLDecoder::getAsDec(u), 0);
}

// The reader follows base-10 strtoul cut to 32 bits: leading white space and one sign are skipped,
// a minus negates modulo 2^32 so "-1" is 0xFFFFFFFF, out-of-range values stay at 0xFFFFFFFF, and
// reading stops at the first non-digit, so "0x1F" gives 0 and "1 2" gives 1.
TEST(ChlistCodec, DecimalReadsLikeA32BitStrtoul) {
  struct Case {
    const char* in;
    uint32_t out;
  } cases[] = {
      {"", 0}, {"abc", 0}, {"123", 123}, {" \t\n42", 42}, {"+7", 7}, {"-1", 0xFFFFFFFFu},
      {"-2", 0xFFFFFFFEu}, {"12ab", 12}, {"0x1F", 0}, {"007", 7}, {"4294967295", 0xFFFFFFFFu},
      {"4294967296", 0xFFFFFFFFu}, {"99999999999999999999999999", 0xFFFFFFFFu},
      {"-4294967296", 0xFFFFFFFFu}, {"- 5", 0}, {"1 2", 1},
  };
  for (const Case& k : cases) EXPECT_EQ(ChannelListDecimal(k.in), k.out) << k.in;
  // A null pointer gives 0.
  EXPECT_EQ(ChannelListDecimal(nullptr), 0u);
}

TEST(ChlistXml, FindsTheTopElementIgnoringCase) {
  XMLResults r;
  // The prolog and the comment before the first element are passed over; the wanted tag matches
  // ignoring case, while getName returns the spelling used in the document.
  XMLNode n = XMLNode::parseString("<?xml version=\"1.0\"?><!-- c --><Resp a=\"1\"/>", "RESP", &r);
  EXPECT_EQ(r.error, eXMLErrorNone);
  ASSERT_FALSE(n.isEmpty());
  EXPECT_STREQ(n.getName(), "Resp");

  // A top element with another name is an error and yields an empty handle.
  n = XMLNode::parseString("<Other/>", "Resp", &r);
  EXPECT_EQ(r.error, eXMLErrorFirstTagNotFound);
  EXPECT_TRUE(n.isEmpty());
  // The unmatched end tag is a syntax error, and the position reported is at least column 1.
  n = XMLNode::parseString("<a><b></a>", "a", &r);
  EXPECT_EQ(r.error, eXMLErrorSyntax);
  EXPECT_GE(r.nColumn, 1);
  // Empty, null and all-blank inputs each fail; the checks only require that some error is set,
  // not which one.
  n = XMLNode::parseString("", "a", &r);
  EXPECT_NE(r.error, eXMLErrorNone);
  n = XMLNode::parseString(nullptr, "a", &r);
  EXPECT_NE(r.error, eXMLErrorNone);
  n = XMLNode::parseString("   ", "a", &r);
  EXPECT_NE(r.error, eXMLErrorNone);
}

TEST(ChlistXml, ChildrenAttributesAndTexts) {
  XMLResults r;
  XMLNode root = XMLNode::parseString(
      "<r>text one<!-- x --><a Id=\"1\" id=\"2\" n=\"\"/>  <b>  hi  </b><?pi?><c/>"
      "<d><![CDATA[ cd ]]></d>tail</r>",
      "r", &r);
  ASSERT_EQ(r.error, eXMLErrorNone);
  // Comments, processing instructions and text runs are not counted as children, so a, b, c and d
  // are the only four.
  ASSERT_EQ(root.nChildNode(), 4);   // elements only
  EXPECT_STREQ(root.getChildNode(0).getName(), "a");
  EXPECT_STREQ(root.getChildNode(3).getName(), "d");
  // Indices past the end or below zero give an empty handle.
  EXPECT_TRUE(root.getChildNode(4).isEmpty());
  EXPECT_TRUE(root.getChildNode(-1).isEmpty());
  // Texts are the non-blank runs between elements, numbered in order: the blanks between a and b
  // give no text, so "tail" is text 1.
  EXPECT_STREQ(root.getText(0), "text one");
  EXPECT_STREQ(root.getText(1), "tail");
  EXPECT_EQ(root.getText(2), nullptr);

  XMLNode a = root.getChildNode(0);
  // "Id" and "id" differ only in case and are both kept, in document order.
  ASSERT_EQ(a.nAttribute(), 3);
  EXPECT_STREQ(a.getAttributeName(1), "id");
  EXPECT_STREQ(a.getAttributeValue(1), "2");
  EXPECT_EQ(a.getAttributeName(3), nullptr);
  EXPECT_EQ(a.getAttributeValue(-1), nullptr);
  EXPECT_STREQ(a.getAttribute("ID"), "1");   // the first match, ignoring case
  // An attribute with an empty value gives "", which differs from the null returned for an absent
  // one.
  EXPECT_STREQ(a.getAttribute("N"), "");
  EXPECT_EQ(a.getAttribute("missing"), nullptr);
  EXPECT_EQ(a.getText(0), nullptr);

  EXPECT_STREQ(root.getChildNode(1).getText(0), "hi");   // trimmed
  EXPECT_EQ(root.getChildNode(2).getText(0), nullptr);
  // CDATA content keeps its spaces, while ordinary text is trimmed.
  EXPECT_STREQ(root.getChildNode(3).getText(0), " cd ");

  // A default-constructed handle has no document, and every accessor answers with 0 or null.
  XMLNode empty;
  EXPECT_EQ(empty.nChildNode(), 0);
  EXPECT_EQ(empty.getName(), nullptr);
  EXPECT_EQ(empty.getAttribute("a"), nullptr);
  EXPECT_EQ(empty.getText(0), nullptr);
}

TEST(ChlistXml, HandlesKeepTheDocumentAlive) {
  XMLNode child;
  {
    XMLResults r;
    XMLNode root = XMLNode::parseString("<r><item k=\"v\">t</item></r>", "r", &r);
    XMLNode copy = root;
    child = copy.getChildNode(0);
    // Resetting root and then leaving the block drops every other handle, so child alone refers to
    // the document below.
    root = XMLNode();
  }
  // The document lives while any handle of it does (checked under ASan).
  EXPECT_STREQ(child.getName(), "item");
  EXPECT_STREQ(child.getAttribute("K"), "v");
  EXPECT_STREQ(child.getText(0), "t");
  // A copy made with the copy constructor shares the document too, so other still reads it after
  // child is reset.
  XMLNode other(child);
  child = XMLNode();
  EXPECT_STREQ(other.getName(), "item");
}
