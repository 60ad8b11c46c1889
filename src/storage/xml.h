// XML replies as a small element tree built by a streaming parser (expat).
// A document that is not well-formed yields the elements read before the
// first fault; entity declarations stop the parse and nothing external is
// ever loaded.
#pragma once

#include <string>
#include <vector>

namespace rerizad::storage {

struct XmlNode {
  std::string name;  // local name, without namespace prefix
  std::string text;  // character data directly inside this element
  std::vector<XmlNode> children;
  // False for an element that was still open where the parse stopped at a
  // fault: its end tag was never read, so it may lack content.
  bool closed = true;

  // First child with the given name, or nullptr.
  const XmlNode* Child(const std::string& child_name) const;
  // All children with the given name, in document order.
  std::vector<const XmlNode*> Children(const std::string& child_name) const;
};

struct XmlParseResult {
  XmlNode root;           // empty name when the document has no root element
  bool complete = false;  // false when parsing stopped at a fault
  std::string fault;      // the parser's description of the first fault
};

XmlParseResult ParseXml(const std::string& document);

// Whether `text` comes back the same as XML 1.0 character data: no control
// character but tab and line feed (a carriage return is read back as a line
// feed, the others cannot be written at all).
bool FitsXmlText(const std::string& text);

}  // namespace rerizad::storage
