// A small XML reader: parses a text into a document tree and hands out
// copyable element handles. Names, values and texts come back as C strings
// that stay valid while any handle of the same document is alive.
//
// The reader never processes a document type declaration: it loads no
// external entity and expands no entity beyond the five predefined ones and
// numeric character references.
#ifndef QEM_XMLPARSER_H
#define QEM_XMLPARSER_H

#include <memory>

enum XMLError {
  eXMLErrorNone = 0,
  eXMLErrorEmpty,              // no text, or no element in it
  eXMLErrorSyntax,             // the text is not well-formed XML
  eXMLErrorFirstTagNotFound,   // no top-level element of the asked name
  eXMLErrorNoMemory,
};

struct XMLResults {
  XMLError error;
  int nLine;    // 1-based position of the error, 0 when there is none
  int nColumn;
};

class XMLNode {
 public:
  // An empty handle: no element, every query gives 0 or null.
  XMLNode();
  XMLNode(const XMLNode& other);
  XMLNode& operator=(const XMLNode& other);
  ~XMLNode();

  // Parses text and returns its top-level element whose name equals tag
  // without regard to case (the first top-level element when tag is null).
  // results, when given, receives the status; on any error the handle is
  // empty.
  static XMLNode parseString(const char* text, const char* tag, XMLResults* results);

  bool isEmpty() const;

  // Child elements (other node kinds are not counted); i-th child in document
  // order, an empty handle when i is out of range. Constant time.
  int nChildNode() const;
  XMLNode getChildNode(int i) const;

  const char* getName() const;

  // Attributes in document order; null when i is out of range.
  int nAttribute() const;
  const char* getAttributeName(int i) const;
  const char* getAttributeValue(int i) const;

  // Value of the first attribute whose name equals name without regard to
  // case; null when none does.
  const char* getAttribute(const char* name) const;

  // The i-th text (character data or CDATA) directly inside the element,
  // white space at its ends removed; null when there is none.
  const char* getText(int i = 0) const;

 private:
  struct Data;
  explicit XMLNode(std::shared_ptr<Data> data);
  std::shared_ptr<Data> d_;
};

#endif
