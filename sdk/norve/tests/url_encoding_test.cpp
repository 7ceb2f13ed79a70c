// The query encoding of skeptic requests.
#include <gtest/gtest.h>

#include "url_encoding.hpp"

namespace {

TEST(QueryEncoding, SortsByNameAndEscapesFormStyle) {
  // The last predicate is given with its length, 3, since a conversion from a plain literal would
  // stop at its leading zero byte.
  struct Case {
    std::string subject, predicate, query;
  } cases[] = {
      {"Semaglutide", "muscle_effect", "predicate=muscle_effect&subject=Semaglutide"},
      {"a b&c", "p", "predicate=p&subject=a+b%26c"},
      {"", "", "predicate=&subject="},
      {"-_.~AZaz09", "=+/%?#", "predicate=%3D%2B%2F%25%3F%23&subject=-_.~AZaz09"},
      {"é", std::string("\x00\xff\n", 3), "predicate=%00%FF%0A&subject=%C3%A9"},
  };
  for (const auto& c : cases) {
    // Subject is passed first, so each expected string also shows the reordering.
    EXPECT_EQ(norve::detail::encodeQuery({{"subject", c.subject}, {"predicate", c.predicate}}),
              c.query);
  }
}

}  // namespace
