// The value formatter against Go's own %v, whose outputs are committed in data/ with the script
// that produced them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "format_value.hpp"

namespace {

// Numbers read from a server are 64-bit floats, whatever their JSON spelling.
norve::Value asRead(norve::Value v) {
  if (v.is_number()) return norve::Value(v.get<double>());
  if (v.is_structured()) {
    for (auto& item : v) item = asRead(item);
  }
  return v;
}

TEST(FormatValue, MatchesGoTable) {
  std::ifstream in(SKEPTIC_TEST_DATA "/format_value.tsv");
  ASSERT_TRUE(in) << "missing data file";
  int cases = 0;
  for (std::string line; std::getline(in, line);) {
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    norve::Value v = asRead(norve::Value::parse(line.substr(0, tab)));
    EXPECT_EQ(skeptic::FormatValue(v), line.substr(tab + 1)) << "input " << line.substr(0, tab);
    ++cases;
  }
  EXPECT_GT(cases, 30);
}

TEST(FormatValue, ValuesNotReadFromJSON) {
  struct Case {
    norve::Value value;
    const char* want;
  } cases[] = {
      {norve::Value(-0.0), "-0"},          // Go: fmt.Sprint(math.Copysign(0, -1))
      {norve::Value(1000000), "1000000"},  // an integer stays an integer, as Go's int
      {norve::Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {norve::Value(1e300 * 1e300), "+Inf"},  // Go: fmt.Sprint(math.Inf(1))
      {norve::Value(-(1e300 * 1e300)), "-Inf"},
      {norve::Value::binary({1, 2, 255}), "[1 2 255]"},  // Go: fmt.Sprint([]byte{1, 2, 255})
  };
  for (const auto& c : cases) EXPECT_EQ(skeptic::FormatValue(c.value), c.want) << c.value.dump();
}

}  // namespace
