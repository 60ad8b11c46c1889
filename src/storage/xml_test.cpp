/*
 * Feeds ParseXml short documents and checks the tree, the completion flag and the fault text it
 * returns, then checks FitsXmlText on a few strings. The cases run from well-formed replies
 * through broken, cut-off and empty ones to entity declarations, deep nesting and references to
 * control characters. Tests share no state. The node pointers they hold point into the result's
 * own tree, so that result has to stay in scope while they are used. A lookup that may return
 * nullptr is mostly guarded by ASSERT_NE, which ends the test before the pointer is followed.
 */
#include "storage/xml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace rerizad::storage {
namespace {

TEST(ParseXml, BuildsTreeWithLocalNamesAndText) {
  // The document puts an entity reference, a CDATA section and a default namespace into one reply.
  // The xmlns attribute leaves no trace in the tree, since the start handler ignores attributes.
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Owner><ID>o1</ID><DisplayName>Ann &amp; Bo</DisplayName></Owner>"
      "<Buckets>"
      "<Bucket><Name>a</Name></Bucket>"
      "<Bucket><Name>b<![CDATA[<c>]]>d</Name></Bucket>"
      "</Buckets>"
      "</ListAllMyBucketsResult>";
  XmlParseResult r = ParseXml(doc);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.fault, "");
  EXPECT_EQ(r.root.name, "ListAllMyBucketsResult");
  ASSERT_EQ(r.root.children.size(), 2u);

  const XmlNode* owner = r.root.Child("Owner");
  ASSERT_NE(owner, nullptr);
  ASSERT_NE(owner->Child("DisplayName"), nullptr);
  EXPECT_EQ(owner->Child("DisplayName")->text, "Ann & Bo");
  EXPECT_EQ(r.root.Child("Missing"), nullptr);

  const XmlNode* buckets = r.root.Child("Buckets");
  ASSERT_NE(buckets, nullptr);
  // Children returns pointers to the nodes inside r.root, not copies, in document order.
  auto list = buckets->Children("Bucket");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->Child("Name")->text, "a");
  // Character data split by a CDATA section is joined.
  EXPECT_EQ(list[1]->Child("Name")->text, "b<c>d");
  EXPECT_TRUE(buckets->Children("Nope").empty());
}

// Text goes to the innermost open element, so "inner" lands in b, while x and y are both appended
// to a and join to "xy". Where the child stood between them is not kept.
TEST(ParseXml, TextIsOnlyDirectCharacterData) {
  XmlParseResult r = ParseXml("<a>x<b>inner</b>y</a>");
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.root.text, "xy");
  ASSERT_EQ(r.root.children.size(), 1u);
  EXPECT_EQ(r.root.children[0].text, "inner");
}

// The parser is created without namespace handling, so names arrive as written, such as "s3:Key",
// and are cut after the last colon. A name without a colon, like Plain, stays whole.
TEST(ParseXml, StripsNamespacePrefixes) {
  XmlParseResult r = ParseXml(
      "<s3:Result xmlns:s3=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<s3:Key>k</s3:Key><Plain>p</Plain></s3:Result>");
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.root.name, "Result");
  ASSERT_NE(r.root.Child("Key"), nullptr);
  EXPECT_EQ(r.root.Child("Key")->text, "k");
  ASSERT_NE(r.root.Child("Plain"), nullptr);
}

TEST(ParseXml, BrokenDocumentKeepsWhatWasReadBeforeTheFault) {
  // Two regions complete, the third open with its name read, then a
  // mismatched closing tag.
  XmlParseResult r = ParseXml(
      "<Result><Regions><Name>r1</Name></Regions><Regions><Name>r2</Name></Regions>"
      "<Regions><Name>r3</Name></Wrong><Regions><Name>r4</Name></Regions></Result>");
  EXPECT_FALSE(r.complete);
  // This wording is expat's own error string, passed through because neither of ParseXml's own
  // refusals was flagged.
  EXPECT_EQ(r.fault, "mismatched tag");
  EXPECT_EQ(r.root.name, "Result");
  auto regions = r.root.Children("Regions");
  // The third region was still open at the fault and is folded into Result with what it held. The
  // fourth comes after the fault and is never read, so the count is three, not four.
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_EQ(regions[0]->Child("Name")->text, "r1");
  EXPECT_EQ(regions[1]->Child("Name")->text, "r2");
  ASSERT_NE(regions[2]->Child("Name"), nullptr);
  EXPECT_EQ(regions[2]->Child("Name")->text, "r3");
  // Only the elements whose end tag was read count as closed.
  EXPECT_TRUE(regions[0]->closed);
  EXPECT_TRUE(regions[1]->closed);
  EXPECT_FALSE(regions[2]->closed);
  EXPECT_TRUE(regions[2]->Child("Name")->closed);
  EXPECT_FALSE(r.root.closed);
}

// Result, Item and Date are open when the input ends. They are closed from the innermost outwards
// and marked as not closed, so Date keeps "2017" although more digits may have followed. Size had
// its end tag and stays closed.
TEST(ParseXml, TruncatedDocumentKeepsOpenElements) {
  XmlParseResult r = ParseXml("<Result><Item><Size>12</Size><Date>2017");
  EXPECT_FALSE(r.complete);
  EXPECT_FALSE(r.fault.empty());
  EXPECT_EQ(r.root.name, "Result");
  const XmlNode* item = r.root.Child("Item");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->Child("Size")->text, "12");
  ASSERT_NE(item->Child("Date"), nullptr);
  EXPECT_EQ(item->Child("Date")->text, "2017");
  EXPECT_TRUE(item->Child("Size")->closed);
  EXPECT_FALSE(item->Child("Date")->closed);
  EXPECT_FALSE(item->closed);
}

TEST(ParseXml, CompleteDocumentHasEveryElementClosed) {
  XmlParseResult r = ParseXml("<Result><Item><Size>12</Size></Item><Empty/></Result>");
  ASSERT_TRUE(r.complete);
  EXPECT_TRUE(r.root.closed);
  ASSERT_NE(r.root.Child("Item"), nullptr);
  EXPECT_TRUE(r.root.Child("Item")->closed);
  EXPECT_TRUE(r.root.Child("Item")->Child("Size")->closed);
  ASSERT_NE(r.root.Child("Empty"), nullptr);
  EXPECT_TRUE(r.root.Child("Empty")->closed);
}

// None of these inputs ever opens an element, so the root stays a default node with no name. An
// input of zero length still reaches expat, because the feeding loop runs once before it tests its
// condition.
TEST(ParseXml, EmptyOrRootlessDocumentsGiveEmptyRoot) {
  for (const std::string doc : {"", "   \n", "<?xml version=\"1.0\"?>", "not xml"}) {
    SCOPED_TRACE(doc);
    XmlParseResult r = ParseXml(doc);
    EXPECT_FALSE(r.complete);
    EXPECT_FALSE(r.fault.empty());
    EXPECT_EQ(r.root.name, "");
    EXPECT_TRUE(r.root.children.empty());
  }
}

TEST(ParseXml, RefusesEntityDeclarationsQuickly) {
  // Each entity stands for ten of the one before: lol1 is 10 copies of "lol", lol2 is 100, and
  // lol9 would be 10^9 copies, about 3 GB of text if it were expanded.
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
  laughs += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n";
  for (int i = 2; i <= 9; ++i) {
    std::string prev = "&lol" + std::to_string(i - 1) + ";";
    std::string body;
    for (int j = 0; j < 10; ++j) body += prev;
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + body + "\">\n";
  }
  laughs += "]>\n<lolz>&lol9;</lolz>";

  auto start = std::chrono::steady_clock::now();
  XmlParseResult r = ParseXml(laughs);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The parse stops at the first declaration, before any reference is expanded, so the time does
  // not depend on how large the expansion would be.
  EXPECT_LT(elapsed, std::chrono::seconds(1));
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.fault, "entity declarations are not accepted");
  // The declarations stand ahead of the root element, so the parse ends before lolz is opened.
  EXPECT_EQ(r.root.name, "");
  EXPECT_EQ(r.root.text.find("lol"), std::string::npos);
}

// A hostile reply nested millions deep used to overflow the stack when the
// tree was freed; it now stops at a fault with the outer levels kept.
TEST(ParseXml, StopsAtDeepNesting) {
  std::string deep;
  // Two million tags of three bytes make about 6 MB, and none of them is ever closed.
  for (int i = 0; i < 2000000; ++i) deep += "<a>";
  XmlParseResult r = ParseXml(deep);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.fault, "elements nested too deeply");
  size_t depth = 0;
  // Each level has one child, so following the first "a" counts the levels, the root included. The
  // start handler refuses an element when 256 are already open, so the 257th stops the parse and
  // 256 remain.
  for (const XmlNode* n = &r.root; n; n = n->Child("a")) ++depth;
  EXPECT_EQ(depth, 256u);

  // Ordinary depths still parse whole.
  std::string fine;
  // 200 levels stay under the limit of 256, which shows that the limit does not touch a document
  // of this depth.
  for (int i = 0; i < 200; ++i) fine += "<a>";
  fine += "x";
  for (int i = 0; i < 200; ++i) fine += "</a>";
  XmlParseResult ok = ParseXml(fine);
  EXPECT_TRUE(ok.complete) << ok.fault;
}

TEST(ParseXml, NeverLoadsExternalEntities) {
  const std::string cases[] = {
      // A declared external entity: refused at its declaration.
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE r [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>\n"
      "<r><k>&xxe;</k></r>",
      // An external DTD subset and a reference to an entity it might declare.
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE r SYSTEM \"file:///etc/passwd\">\n"
      "<r><k>a&xxe;b</k></r>",
  };
  for (const std::string& doc : cases) {
    SCOPED_TRACE(doc);
    XmlParseResult r = ParseXml(doc);
    // Both documents are only two levels deep, so the root's text and that of its direct children
    // is all the text there is.
    std::string all = r.root.text;
    for (const XmlNode& c : r.root.children) all += c.text;
    // These two strings are typical of the contents of a passwd file, so finding either would mean
    // that the file had been read.
    EXPECT_EQ(all.find("root:"), std::string::npos);
    EXPECT_EQ(all.find("/bin/"), std::string::npos);
  }
  // The second document never declared xxe, so it is read without the
  // reference's content.
  XmlParseResult r = ParseXml(cases[1]);
  ASSERT_NE(r.root.Child("k"), nullptr);
  EXPECT_EQ(r.root.Child("k")->text, "ab");
}

// Some servers echo a listing's prefix or marker with references to control
// characters that XML 1.0 does not allow; those are read as the characters.
TEST(ParseXml, ReadsReferencesToControlCharacters) {
  struct Case {
    std::string doc;
    bool complete;
    std::string text;  // of the first child <p>
  };
  const Case cases[] = {
      {"<r><p>c/dir&#x02;/</p></r>", true, std::string("c/dir\x02/")},
      {"<r><p>&#1;&#x1f;&#x1F;&#27;[31m</p></r>", true, std::string("\x01\x1f\x1f\x1b[31m")},
      {"<r><p>a&#x41;&#9;&#10;&#x0D;b</p></r>", true, std::string("aA\t\n\rb")},
      {"<r><p>&amp;#x02;</p></r>", true, "&#x02;"},
      {"<r><p><![CDATA[&#x02;]]>&#x03;</p></r>", true, std::string("&#x02;\x03")},
      {"<r><!-- &#x02; --><p>&#x04;</p></r>", true, std::string("\x04")},
      // NUL is never a character, and an out-of-range value stays refused.
      {"<r><p>&#0;</p></r>", false, ""},
      {"<r><p>&#x100000002;</p></r>", false, ""},
      // A private-use character of the document stays what it is.
      {"<r><p>\xF3\xB0\x80\x82</p></r>", true, "\xF3\xB0\x80\x82"},
      {"<r><p>&#xF0002;&#x41;</p></r>", true,
       "\xF3\xB0\x80\x82"
       "A"},
      // With one present, control references are not taken for it.
      {"<r><p>\xF3\xB0\x80\x82&#x02;</p></r>", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    XmlParseResult r = ParseXml(c.doc);
    EXPECT_EQ(r.complete, c.complete) << r.fault;
    // A refused document has only its flag compared; the text given for it in the table is not
    // used.
    if (!c.complete) continue;
    const XmlNode* p = r.root.Child("p");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->text, c.text);
  }
}

// The swap covers the whole document and the way back walks every node, so each field gets its own
// control. The key's %02 is plain text to the parser and stays percent-encoded.
TEST(ParseXml, ControlReferencesInEveryElementOfAListing) {
  XmlParseResult r = ParseXml(
      "<ListBucketResult><Prefix>c/dir&#x02;/</Prefix><Marker>k&#x01;</Marker>"
      "<NextMarker>n&#x1b;x</NextMarker>"
      "<Contents><Key>c%2Fdir%02%2Fsub%03</Key></Contents></ListBucketResult>");
  ASSERT_TRUE(r.complete) << r.fault;
  EXPECT_EQ(r.root.Child("Prefix")->text, std::string("c/dir\x02/"));
  EXPECT_EQ(r.root.Child("Marker")->text, std::string("k\x01"));
  EXPECT_EQ(r.root.Child("NextMarker")->text, std::string("n\x1bx"));
  EXPECT_EQ(r.root.Child("Contents")->Child("Key")->text, "c%2Fdir%02%2Fsub%03");
}

}  // namespace
TEST(FitsXmlText, ControlCharactersButTabAndLineFeedDoNot) {
  // The last two bytes are a UTF-8 letter. Bytes from 0x80 up are compared as unsigned, so they do
  // not count as values below 0x20.
  EXPECT_TRUE(FitsXmlText("a b/c\td\ne \xc3\xa9"));
  EXPECT_TRUE(FitsXmlText(""));
  // 0x1F is the highest value under the 0x20 bound.
  for (const char* bad : {"a\rb", "a\x01", "\x1f"}) EXPECT_FALSE(FitsXmlText(bad)) << bad;
}

}  // namespace rerizad::storage
