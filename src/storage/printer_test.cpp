/*
 * Pins the exact text that FormatRecord and Quote produce, down to commas, empty lines and
 * indentation. The records come from storage/records.h, so moving a field in a ForEachField list
 * there can change the strings expected here. Unset optional fields drop out of the text, which
 * lets a test set only the fields it is about. The Quote test is a table of inputs and wanted
 * texts covering escapes, printable and non-printable runes, and bytes that are not UTF-8.
 */
#include "storage/printer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "storage/records.h"

namespace rerizad::storage {
namespace {

constexpr int64_t kMarch1st = 1488348309;  // 2017-03-01 06:05:09 UTC

TEST(FormatRecord, EtagKeepsItsQuotesEscaped) {
  PutObjectOutput out;
  // The value has quotes of its own, so the output shows the outer pair added by Quote and the
  // inner pair escaped.
  out.ETag = "\"abc\"";
  EXPECT_EQ(FormatRecord(out), "{\n  ETag: \"\\\"abc\\\"\"\n}");
}

TEST(FormatRecord, RecordWithoutSetFieldsIsEmptyBlock) {
  // Render writes a newline after the opening brace and another before the closing one even when
  // no field prints, hence the empty line.
  EXPECT_EQ(FormatRecord(DeleteObjectOutput{}), "{\n\n}");
  EXPECT_EQ(FormatRecord(HeadBucketOutput{}), "{\n\n}");
}

TEST(FormatRecord, FieldsInDeclarationOrderUnsetOnesSkipped) {
  DeleteObjectOutput out;
  // Assigned in the reverse of the declared order, to show that the ForEachField list decides the
  // output order.
  out.VersionId = "v1";
  out.DeleteMarker = true;
  EXPECT_EQ(FormatRecord(out), "{\n  DeleteMarker: true,\n  VersionId: \"v1\"\n}");

  ListObjectsInput in;
  in.Bucket = "photos";
  // An empty text and a zero are set values: IsSet looks only at has_value(), so both print.
  in.Delimiter = "";
  in.MaxKeys = 0;
  EXPECT_EQ(FormatRecord(in), "{\n  Bucket: \"photos\",\n  Delimiter: \"\",\n  MaxKeys: 0\n}");
}

TEST(FormatRecord, ShortListsInlineLongListsOneElementPerLine) {
  std::vector<CommonPrefix> two(2);
  two[0].Prefix = "a/";
  two[1].Prefix = "b/";
  // Inline elements still render at depth 2, though nothing is indented before their opening
  // brace: the fields sit at 4 spaces and the closing brace at 2.
  EXPECT_EQ(FormatRecord(two),
            "[{\n"
            "    Prefix: \"a/\"\n"
            "  },{\n"
            "    Prefix: \"b/\"\n"
            "  }]");

  // Four is the first size past the inline limit of three.
  std::vector<CommonPrefix> four(4);
  const char* names[] = {"a/", "b/", "c/", "d/"};
  for (size_t i = 0; i < 4; ++i) four[i].Prefix = names[i];
  EXPECT_EQ(FormatRecord(four),
            "[\n"
            "  {\n"
            "    Prefix: \"a/\"\n"
            "  },\n"
            "  {\n"
            "    Prefix: \"b/\"\n"
            "  },\n"
            "  {\n"
            "    Prefix: \"c/\"\n"
            "  },\n"
            "  {\n"
            "    Prefix: \"d/\"\n"
            "  }\n"
            "]");

  // Three is the largest inline size; the commas there have no space after them.
  EXPECT_EQ(FormatRecord(std::vector<std::string>{"x", "y", "z"}), "[\"x\",\"y\",\"z\"]");
  EXPECT_EQ(FormatRecord(std::vector<std::string>{}), "[]");
}

TEST(FormatRecord, NestedRecordsListsAndTimes) {
  ListObjectsOutput out;
  out.CommonPrefixes = std::vector<CommonPrefix>(1);
  (*out.CommonPrefixes)[0].Prefix = "a/";
  ObjectEntry e;
  e.ETag = "\"abc\"";
  e.Key = "a.jpg";
  e.LastModified = Time::FromUnixUtc(kMarch1st);
  // The optional must hold an Owner before its fields can be written through the arrow.
  e.Owner = Owner{};
  e.Owner->DisplayName = "ann";
  e.Owner->ID = "id1";
  e.Size = 3;
  e.StorageClass = "STANDARD";
  out.Contents = std::vector<ObjectEntry>{e};
  out.IsTruncated = false;
  out.Name = "photos";
  // Depth grows by 2 per level: the Contents list renders at 2, its element at 4, the element's
  // fields indent to 6 and those of Owner to 8.
  EXPECT_EQ(FormatRecord(out),
            "{\n"
            "  CommonPrefixes: [{\n"
            "      Prefix: \"a/\"\n"
            "    }],\n"
            "  Contents: [{\n"
            "      ETag: \"\\\"abc\\\"\",\n"
            "      Key: \"a.jpg\",\n"
            "      LastModified: 2017-03-01 06:05:09 +0000 UTC,\n"
            "      Owner: {\n"
            "        DisplayName: \"ann\",\n"
            "        ID: \"id1\"\n"
            "      },\n"
            "      Size: 3,\n"
            "      StorageClass: \"STANDARD\"\n"
            "    }],\n"
            "  IsTruncated: false,\n"
            "  Name: \"photos\"\n"
            "}");

  // A present but empty list prints; an absent one does not.
  ListObjectsOutput empty;
  empty.Contents = std::vector<ObjectEntry>{};
  EXPECT_EQ(FormatRecord(empty), "{\n  Contents: []\n}");
}

TEST(FormatRecord, TimeWithFractionAndOtherZone) {
  ObjectEntry e;
  // The second argument is the fraction in nanoseconds: 250000000 is a quarter second, printed as
  // .25 without trailing zeros.
  e.LastModified = Time::FromUnixUtc(kMarch1st, 250000000);
  EXPECT_EQ(FormatRecord(e), "{\n  LastModified: 2017-03-01 06:05:09.25 +0000 UTC\n}");

  Time cst = Time::FromUnixUtc(kMarch1st);
  // The offset moves the printed clock: 06:05:09 UTC plus 8 hours reads 14:05:09.
  cst.offset_seconds = 8 * 3600;
  cst.zone = "CST";
  EXPECT_EQ(FormatRecord(cst), "2017-03-01 14:05:09 +0800 CST");
}

TEST(FormatRecord, MetadataMaps) {
  HeadObjectOutput none;
  // A set but empty map prints like an empty record, with its closing brace at the depth of the
  // field.
  none.Metadata = StringMap{};
  EXPECT_EQ(FormatRecord(none), "{\n  Metadata: {\n\n  }\n}");

  HeadObjectOutput some;
  some.ContentLength = 11;
  // Map keys print bare, without Quote; only the values are quoted and escaped.
  some.Metadata = StringMap{{"Author", "ann"}, {"Camera-Model", "x \"100\""}};
  EXPECT_EQ(FormatRecord(some),
            "{\n"
            "  ContentLength: 11,\n"
            "  Metadata: {\n"
            "    Author: \"ann\",\n"
            "    Camera-Model: \"x \\\"100\\\"\"\n"
            "  }\n"
            "}");
}

TEST(FormatRecord, BodyPrintsAsBufferAddress) {
  StringBody body("hello");
  PutObjectInput in;
  in.Body = &body;
  in.Bucket = "b";
  in.Key = "k";
  char addr[32];
  // Builds the address as 0x and lowercase hex, the form glibc gives %p; the standard leaves that
  // form to the implementation.
  std::snprintf(addr, sizeof addr, "0x%jx",
                static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(&body)));
  EXPECT_EQ(FormatRecord(in),
            std::string("{\n  Body: buffer(") + addr + "),\n  Bucket: \"b\",\n  Key: \"k\"\n}");

  // A null Body counts as unset in IsSet, so the field is skipped and the null text of RenderValue
  // does not appear.
  PutObjectInput no_body;
  no_body.Key = "k";
  EXPECT_EQ(FormatRecord(no_body), "{\n  Key: \"k\"\n}");
}

TEST(FormatRecord, RawBytesAndInvalidValues) {
  EXPECT_EQ(FormatRecord(std::vector<unsigned char>{1, 2, 3, 4, 5}), "<binary> len 5");
  // The byte overload wins over the vector template, so even an empty one prints a length and not
  // [].
  EXPECT_EQ(FormatRecord(std::vector<unsigned char>{}), "<binary> len 0");
  // IsSet is asked only about record fields, so at the top level an empty optional or a null text
  // reaches Render and gets the fallback text.
  EXPECT_EQ(FormatRecord(std::optional<Owner>{}), "<invalid value>");
  EXPECT_EQ(FormatRecord(static_cast<const char*>(nullptr)), "<invalid value>");
}

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The row with \x00 passes a length of 5, since a string built from the bare literal would stop
  // at the NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"photos/2016/a b.jpg", R"("photos/2016/a b.jpg")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // Printable non-ASCII text is kept, combining marks included.
      {"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c e\xcc\x81 \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c e\xcc\x81 \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is printable
      // Valid but non-printable runes.
      {"\xc2\x85", R"("\u0085")"},  // NEL, a C1 control
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},                        // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero width space
      {"\xef\xbb\xbfx", R"("\ufeffx")"},        // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // noncharacter
      // Bytes that are not UTF-8, one escape per byte.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe4\xb8x", R"("\xe4\xb8x")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate half
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"\x80z", R"("\x80z")"},
  };
  for (const Case& c : cases) EXPECT_EQ(printer::Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace rerizad::storage
