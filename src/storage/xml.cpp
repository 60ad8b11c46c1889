#include "storage/xml.h"

#include <expat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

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
void XMLCALL OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
  auto* b = static_cast<Builder*>(data);
  b->entity_refused = true;
  XML_StopParser(b->parser, XML_FALSE);
}

// Character references to C0 controls other than tab, line feed and carriage
// return (&#x02;, &#27;) are not XML 1.0, but some S3 servers write them
// where they echo a request's prefix or marker. Such a reference is swapped
// for one to a stand-in code point of Unicode's private use plane 15
// (U+F0000 + the control's value), which expat takes, and the stand-ins are
// turned back into the controls in the tree's text afterwards. NUL stays
// refused. A document that already holds a stand-in is left as it is.
constexpr uint32_t kStandInBase = 0xF0000;
// UTF-8 of U+F0000 + c for c < 0x40 is these three bytes, then 0x80 + c.
constexpr char kStandInLead[] = "\xF3\xB0\x80";

bool IsRestrictedControl(uint32_t c) {
  return c >= 0x01 && c <= 0x1F && c != 0x09 && c != 0x0A && c != 0x0D;
}

// Reads the character reference at document[pos] ("&#...;"): its value and
// the position after ";". False when there is no well-formed one.
bool ReadCharRef(const std::string& doc, size_t pos, uint32_t* value, size_t* end) {
  size_t i = pos + 2;
  int base = 10;
  if (i < doc.size() && doc[i] == 'x') {
    base = 16;
    ++i;
  }
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < doc.size() && doc[i] != ';'; ++i, ++digits) {
    char ch = doc[i];
    int d = ch >= '0' && ch <= '9'                 ? ch - '0'
            : base == 16 && ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
            : base == 16 && ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                                   : -1;
    if (d < 0 || digits > 8) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (digits == 0 || i >= doc.size() || v > 0x10FFFF) return false;
  *value = static_cast<uint32_t>(v);
  *end = i + 1;
  return true;
}

// The document with restricted control references swapped for stand-ins;
// nullopt when there is nothing to swap or a stand-in is already present.
std::optional<std::string> WithStandIns(const std::string& doc) {
  if (doc.find("&#") == std::string::npos) return std::nullopt;
  std::string out;
  bool swapped = false;
  size_t copied = 0;
  size_t pos = 0;
  while ((pos = doc.find_first_of("&<\xF3", pos)) != std::string::npos) {
    char ch = doc[pos];
    if (ch == '<') {
      // Comments and CDATA hold text, not references.
      const char* close = nullptr;
      if (doc.compare(pos, 4, "<!--") == 0) close = "-->";
      if (doc.compare(pos, 9, "<![CDATA[") == 0) close = "]]>";
      if (close == nullptr) {
        ++pos;
        continue;
      }
      size_t e = doc.find(close, pos);
      if (e == std::string::npos) break;
      pos = e + 3;
      continue;
    }
    if (ch != '&') {  // a lead byte: is it a stand-in already?
      if (doc.compare(pos, 3, kStandInLead) == 0 && pos + 3 < doc.size() &&
          (static_cast<unsigned char>(doc[pos + 3]) & 0xE0) == 0x80)
        return std::nullopt;
      ++pos;
      continue;
    }
    uint32_t value = 0;
    size_t end = 0;
    if (doc.compare(pos, 2, "&#") != 0 || !ReadCharRef(doc, pos, &value, &end)) {
      ++pos;
      continue;
    }
    if (value >= kStandInBase && value < kStandInBase + 0x20) return std::nullopt;
    if (IsRestrictedControl(value)) {
      out.append(doc, copied, pos - copied);
      char ref[16];
      std::snprintf(ref, sizeof ref, "&#x%X;", kStandInBase + value);
      out += ref;
      copied = end;
      swapped = true;
    }
    pos = end;
  }
  if (!swapped) return std::nullopt;
  out.append(doc, copied);
  return out;
}

void RestoreControls(XmlNode* node) {
  std::string& t = node->text;
  size_t pos = t.find(kStandInLead);
  if (pos != std::string::npos) {
    std::string out;
    size_t copied = 0;
    for (; pos != std::string::npos; pos = t.find(kStandInLead, pos)) {
      unsigned char last = pos + 3 < t.size() ? static_cast<unsigned char>(t[pos + 3]) : 0;
      if ((last & 0xE0) != 0x80) {
        pos += 3;
        continue;
      }
      out.append(t, copied, pos - copied);
      out += static_cast<char>(last - 0x80);
      pos += 4;
      copied = pos;
    }
    out.append(t, copied);
    t = std::move(out);
  }
  for (XmlNode& c : node->children) RestoreControls(&c);
}

}  // namespace

XmlParseResult ParseXml(const std::string& document) {
  std::optional<std::string> swapped = WithStandIns(document);
  const std::string& input = swapped ? *swapped : document;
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
    size_t n = std::min(kChunk, input.size() - pos);
    bool last = pos + n == input.size();
    if (XML_Parse(parser.get(), input.data() + pos, static_cast<int>(n),
                  last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      ok = false;
      break;
    }
    pos += n;
  } while (pos < input.size());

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
  if (swapped) RestoreControls(&result.root);
  result.complete = ok;
  return result;
}

bool FitsXmlText(const std::string& text) {
  return std::ranges::all_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 || c == '\t' || c == '\n';
  });
}

}  // namespace rerizad::storage
