// The table of routing strategies: one entry per wire value, each named as
// the exported name function names it, and nothing beyond the last.
#include "routing/route_strategies.h"

#include <gtest/gtest.h>

#include <string>

#include "vorlet_v2.h"

namespace vorlet::v2 {
namespace {

TEST(RouteStrategies, OneEntryPerValueNamedAsTheHeaderNamesIt) {
  const auto table = route_strategies();
  ASSERT_EQ(table.size(), wire(kLastRouteStrategy) + 1);
  for (uint32_t value = 0; value < table.size(); ++value) {
    const RouteStrategyEntry* entry = route_strategy_find(value);
    ASSERT_NE(entry, nullptr) << value;
    EXPECT_EQ(entry, &table[value]);
    EXPECT_EQ(wire(entry->strategy), value);
    EXPECT_EQ(std::string(entry->name), vorlet_v2_route_strategy_name(value));
    EXPECT_NE(entry->pick, nullptr) << entry->name;
  }
  EXPECT_EQ(route_strategy_find(wire(kLastRouteStrategy) + 1), nullptr);
  EXPECT_EQ(route_strategy_find(0xFFFFFFFFu), nullptr);
}

}  // namespace
}  // namespace vorlet::v2
