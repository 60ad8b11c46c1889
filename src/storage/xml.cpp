#include "storage/xml.h"

#include <expat.h>

#include <algorithm>
#include <memory>

namespace rerizad::storage {

const XmlNode* XmlNode::Child(const std::string& child_name) const {
  for (const XmlNode& c : children)
    if (c.name == child_name) return &c;
  return nullptr;
}

std::vector<const XmlNode*> XmlNode::Children(const std::string& child_name) const {
  std::vector<const XmlNode*> out;
  for (const XmlNode& c : children)
    if (c.name == child_name) out.push_back(&c);
  return out;
}

namespace {

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};
using ParserHandle = std::unique_ptr<XML_ParserStruct, ParserDeleter>;

constexpr char kEntityRefused[] = "entity declarations are not accepted";
constexpr char kTooDeep[] = "elements nested too deeply";

// Replies nest a few levels; the tree is freed recursively, so a hostile
// document nested millions deep must stop at the parser, not the stack.
constexpr size_t kMaxDepth = 256;

// The tree under construction. Open elements live on `open`; an element is
// moved into its parent when it closes, so a document cut short by a fault
// can still be folded into a tree with everything read so far.
struct Builder {
  XML_Parser parser = nullptr;
  std::vector<XmlNode> open;
  XmlNode root;
  bool have_root = false;
  bool entity_refused = false;
  bool too_deep = false;

  void Close(bool closed = true) {
    XmlNode node = std::move(open.back());
    open.pop_back();
    node.closed = closed;
    if (!open.empty()) {
      open.back().children.push_back(std::move(node));
    } else if (!have_root) {
      root = std::move(node);
      have_root = true;
    }
  }
};

std::string LocalName(const XML_Char* name) {
  std::string full(name);
  size_t colon = full.rfind(':');
  return colon == std::string::npos ? full : full.substr(colon + 1);
}

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* b = static_cast<Builder*>(data);
  if (b->open.size() >= kMaxDepth) {
    b->too_deep = true;
    XML_StopParser(b->parser, XML_FALSE);
    return;
  }
  XmlNode node;
  node.name = LocalName(name);
  b->open.push_back(std::move(node));
}

void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto* b = static_cast<Builder*>(data);
  if (!b->open.empty()) b->Close();
}

void XMLCALL OnText(void* data, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(data);
  if (!b->open.empty() && len > 0) b->open.back().text.append(s, static_cast<size_t>(len));
}

// Any entity declaration ends the parse: replies never need one, and
// refusing them keeps entity expansion (internal or external) out entirely.
void XMLCALL OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int,
                          const XML_Char*, const XML_Char*, const XML_Char*,
                          const XML_Char*) {
  auto* b = static_cast<Builder*>(data);
  b->entity_refused = true;
  XML_StopParser(b->parser, XML_FALSE);
}

}  // namespace

XmlParseResult ParseXml(const std::string& document) {
  XmlParseResult result;
  ParserHandle parser(XML_ParserCreate(nullptr));
  if (!parser) {
    result.fault = "out of memory";
    return result;
  }
  Builder builder;
  builder.parser = parser.get();
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetEntityDeclHandler(parser.get(), OnEntityDecl);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  // XML_Parse takes an int length; feed large documents in pieces.
  constexpr size_t kChunk = size_t{1} << 24;
  size_t pos = 0;
  bool ok = true;
  do {
    size_t n = std::min(kChunk, document.size() - pos);
    bool last = pos + n == document.size();
    if (XML_Parse(parser.get(), document.data() + pos, static_cast<int>(n),
                  last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      ok = false;
      break;
    }
    pos += n;
  } while (pos < document.size());

  if (!ok) {
    if (builder.entity_refused) {
      result.fault = kEntityRefused;
    } else if (builder.too_deep) {
      result.fault = kTooDeep;
    } else {
      result.fault = XML_ErrorString(XML_GetErrorCode(parser.get()));
    }
  }
  // Elements still open at a fault keep what they hold, marked as cut off.
  while (!builder.open.empty()) builder.Close(/*closed=*/false);
  result.root = std::move(builder.root);
  result.complete = ok;
  return result;
}

}  // namespace rerizad::storage
