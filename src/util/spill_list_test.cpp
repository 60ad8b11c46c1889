// A list of names kept in a temporary file: any bytes a name holds come
// back as they went in, in order, with their sizes; an error of the
// callback stops the reading.
#include "util/spill_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rerizad {
namespace {

using Named = std::pair<std::string, uint64_t>;

// Every name of `list` with its size, in the order handed over.
std::vector<Named> All(SpillList& list) {
  std::vector<Named> out;
  Error err = list.ForEach([&](const std::string& name, uint64_t size) -> Error {
    out.emplace_back(name, size);
    return nullptr;
  });
  EXPECT_EQ(err, nullptr) << ErrorText(err);
  return out;
}

std::string EveryByte() {
  std::string out;
  for (int c = 255; c >= 0; --c) out += static_cast<char>(c);
  return out;
}

TEST(SpillList, NamesOfAnyBytesComeBackInOrderWithTheirSizes) {
  const std::vector<Named> names = {
      {"a/b.txt", 5},
      {"line\nbreak", 0},
      {std::string("nul\0inside", 10), 7},
      {std::string("\0", 1), 1},
      {"", 3},
      {EveryByte(), 256},
      {std::string(100000, 'x') + "end", uint64_t{1} << 40},
      {"\r\n\t trailing \n", 9},
      {"a/b.txt", 6},  // the same name again is kept again
  };
  SpillList list;
  uint64_t bytes = 0;
  for (const Named& n : names) {
    list.Add(n.first, n.second);
    bytes += n.second;
  }
  EXPECT_EQ(list.Failure(), nullptr) << ErrorText(list.Failure());
  EXPECT_EQ(list.count(), names.size());
  EXPECT_EQ(list.bytes(), bytes);
  EXPECT_EQ(All(list), names);
  EXPECT_EQ(All(list), names) << "a second reading gives them all again";
}

TEST(SpillList, AnEmptyListHandsNothing) {
  SpillList list;
  EXPECT_EQ(list.count(), 0u);
  EXPECT_EQ(list.bytes(), 0u);
  EXPECT_EQ(All(list), std::vector<Named>{});
}

// The error of `each` stops the reading at that name and is returned;
// nothing after it is handed over.
TEST(SpillList, AnErrorOfEachStopsAndIsReturned) {
  SpillList list;
  for (const char* name : {"a", "b", "c", "d"}) list.Add(name, 1);
  std::vector<std::string> seen;
  const Error stop = NewError("stopped at c");
  Error err = list.ForEach([&](const std::string& name, uint64_t) -> Error {
    seen.push_back(name);
    return name == "c" ? stop : nullptr;
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(All(list), (std::vector<Named>{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}))
      << "a later reading starts from the first name again";
}

// Names added after a reading, whole or stopped by an error, are kept
// after the others: the next reading hands every name in the order added.
TEST(SpillList, NamesAddedAfterAReadingFollowTheOthers) {
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "after a stopped reading" : "after a whole reading");
    SpillList list;
    for (const char* name : {"a", "b", "c", "d"}) list.Add(name, 1);
    Error err = list.ForEach([&](const std::string& name, uint64_t) -> Error {
      return stopped && name == "b" ? NewError("stopped at b") : nullptr;
    });
    EXPECT_EQ(err != nullptr, stopped) << ErrorText(err);
    list.Add("e", 2);
    EXPECT_EQ(list.Failure(), nullptr) << ErrorText(list.Failure());
    EXPECT_EQ(list.count(), 5u);
    EXPECT_EQ(list.bytes(), 6u);
    EXPECT_EQ(All(list), (std::vector<Named>{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 2}}));
  }
}

}  // namespace
}  // namespace rerizad
