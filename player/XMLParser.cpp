// The XML reader over pugixml: parsing without DTD processing, element handles, names, attributes and texts.
#include "XMLParser.h"

#include <new>
#include <string.h>
#include <strings.h>
#include <vector>

#include <pugixml.hpp>

// One Data belongs to each handle made by parseString or getChildNode and is shared only by copies
// of that handle. Every Data of a document holds the same document pointer.
struct XMLNode::Data {
  std::shared_ptr<pugi::xml_document> doc;   // keeps the tree alive
  // A pugixml node handle points into doc's tree and stays usable only while doc lives.
  pugi::xml_node node;
  // Filled on first use, so that indexed access costs constant time.
  bool childrenCached = false;
  std::vector<pugi::xml_node> children;
  bool attributesCached = false;
  std::vector<pugi::xml_attribute> attributes;
  bool textsCached = false;
  std::vector<pugi::xml_node> texts;

  // The first call walks the direct children once and keeps element nodes only; later calls return
  // the stored vector, because nothing here changes the tree.
  const std::vector<pugi::xml_node>& childList() {
    if (!childrenCached) {
      for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) children.push_back(c);
      childrenCached = true;
    }
    return children;
  }
  const std::vector<pugi::xml_attribute>& attributeList() {
    if (!attributesCached) {
      for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
        attributes.push_back(a);
      attributesCached = true;
    }
    return attributes;
  }
  // Character data is already trimmed at its ends by parse_trim_pcdata in parseString; CDATA is
  // kept with pcdata in document order.
  const std::vector<pugi::xml_node>& textList() {
    if (!textsCached) {
      for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) texts.push_back(c);
      textsCached = true;
    }
    return texts;
  }
};

XMLNode::XMLNode() = default;
// Copies share d_, so they share the caches too.
XMLNode::XMLNode(const XMLNode& other) = default;
XMLNode& XMLNode::operator=(const XMLNode& other) = default;
XMLNode::~XMLNode() = default;
XMLNode::XMLNode(std::shared_ptr<Data> data) : d_(std::move(data)) {}

namespace {

// results is optional; a null pointer makes every report a no-op.
void setResults(XMLResults* r, XMLError e, int line, int column) {
  if (!r) return;
  r->error = e;
  r->nLine = line;
  r->nColumn = column;
}

// Line and column (both 1-based) of a byte offset into text.
void position(const char* text, ptrdiff_t offset, int* line, int* column) {
  *line = 1;
  *column = 1;
  for (ptrdiff_t i = 0; i < offset && text[i]; ++i) {
    if (text[i] == '\n') {
      ++*line;
      *column = 1;
    } else {
      ++*column;
    }
  }
}

}  // namespace

XMLNode XMLNode::parseString(const char* text, const char* tag, XMLResults* results) {
  if (!text || !*text) {
    setResults(results, eXMLErrorEmpty, 0, 0);
    return XMLNode();
  }
  // The non-throwing new turns a failed allocation into eXMLErrorNoMemory instead of an exception.
  auto doc = std::shared_ptr<pugi::xml_document>(new (std::nothrow) pugi::xml_document());
  if (!doc) {
    setResults(results, eXMLErrorNoMemory, 0, 0);
    return XMLNode();
  }
  // The default options leave out parse_doctype and never read a DTD; the
  // only entities expanded are the predefined ones and character references.
  unsigned options = pugi::parse_default | pugi::parse_trim_pcdata;
  options &= ~pugi::parse_doctype;
  pugi::xml_parse_result pr = doc->load_string(text, options);
  if (pr.status == pugi::status_out_of_memory) {
    setResults(results, eXMLErrorNoMemory, 0, 0);
    return XMLNode();
  }
  // A text holding no element, for instance only a comment or white space, is reported like a null
  // or empty text.
  if (pr.status == pugi::status_no_document_element) {
    setResults(results, eXMLErrorEmpty, 0, 0);
    return XMLNode();
  }
  if (!pr) {
    int line, column;
    // pr.offset is the byte offset of the error in text.
    position(text, pr.offset, &line, &column);
    setResults(results, eXMLErrorSyntax, line, column);
    return XMLNode();
  }
  // Only top-level nodes are searched, and declarations, comments and processing instructions are
  // skipped. With several matches the first wins.
  for (pugi::xml_node c = doc->first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (!tag || strcasecmp(c.name(), tag) == 0) {
      auto data = std::make_shared<Data>();
      data->doc = doc;
      data->node = c;
      setResults(results, eXMLErrorNone, 0, 0);
      return XMLNode(std::move(data));
    }
  }
  setResults(results, eXMLErrorFirstTagNotFound, 0, 0);
  return XMLNode();
}

// Only handles made by the default constructor or returned on an error have no Data.
bool XMLNode::isEmpty() const { return !d_; }

int XMLNode::nChildNode() const { return d_ ? (int)d_->childList().size() : 0; }

XMLNode XMLNode::getChildNode(int i) const {
  if (!d_) return XMLNode();
  const auto& list = d_->childList();
  if (i < 0 || (size_t)i >= list.size()) return XMLNode();
  // Each call builds a fresh Data, so two handles to the same child do not share their caches.
  auto data = std::make_shared<Data>();
  data->doc = d_->doc;
  data->node = list[(size_t)i];
  return XMLNode(std::move(data));
}

const char* XMLNode::getName() const { return d_ ? d_->node.name() : nullptr; }

int XMLNode::nAttribute() const { return d_ ? (int)d_->attributeList().size() : 0; }

const char* XMLNode::getAttributeName(int i) const {
  if (!d_) return nullptr;
  const auto& list = d_->attributeList();
  if (i < 0 || (size_t)i >= list.size()) return nullptr;
  return list[(size_t)i].name();
}

const char* XMLNode::getAttributeValue(int i) const {
  if (!d_) return nullptr;
  const auto& list = d_->attributeList();
  if (i < 0 || (size_t)i >= list.size()) return nullptr;
  return list[(size_t)i].value();
}

const char* XMLNode::getAttribute(const char* name) const {
  if (!d_ || !name) return nullptr;
  for (const pugi::xml_attribute& a : d_->attributeList())
    if (strcasecmp(a.name(), name) == 0) return a.value();
  return nullptr;
}

const char* XMLNode::getText(int i) const {
  if (!d_) return nullptr;
  const auto& list = d_->textList();
  if (i < 0 || (size_t)i >= list.size()) return nullptr;
  return list[(size_t)i].value();
}
