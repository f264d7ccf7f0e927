/*
 * Checks the log filter: Filter::parse turns a comma-separated list of directives into a filter or
 * an error, enabled(level, target) says whether a line is written, and parse_lenient keeps the
 * valid directives while naming each bad one. The table test expects the longest matching target
 * to decide, ties to go to the last directive, and an empty or "off" filter to write nothing.
 */
#include "logging/filter.hpp"

#include <gtest/gtest.h>

namespace tavrin::logging {
namespace {

// One question to a filter: a line at this level from this target, and whether it should be
// written.
struct Probe {
  Level level;
  const char* target;
  bool written;
};

TEST(Filter, DecidesByMostSpecificDirective) {
  struct Case {
    const char* filter;
    std::vector<Probe> probes;
  };
  // Example: under "tavrin::transport=debug,info", a debug line from tavrin::monitor matches only
  // the bare info directive and is dropped, while tavrin::transport's own directive passes debug
  // but not trace.
  const Case cases[] = {
      {"info",
       {{Level::kInfo, "tavrin::transport", true},
        {Level::kDebug, "tavrin::transport", false},
        {Level::kError, "x", true}}},
      {"tavrin::transport=debug,info",
       {{Level::kDebug, "tavrin::transport", true},
        {Level::kTrace, "tavrin::transport", false},
        {Level::kDebug, "tavrin::monitor", false},
        {Level::kInfo, "tavrin::monitor", true}}},
      {"off", {{Level::kError, "tavrin::transport", false}}},
      {"", {{Level::kError, "tavrin::transport", false}}},
      {"WARN", {{Level::kWarn, "a", true}, {Level::kInfo, "a", false}}},
      {" debug , tavrin::mqtt=off ",
       {{Level::kDebug, "tavrin::config", true}, {Level::kError, "tavrin::mqtt::client", false}}},
      // A target directive alone enables nothing for other targets.
      {"tavrin::transport=trace",
       {{Level::kError, "tavrin::monitor", false}, {Level::kTrace, "tavrin::transport", true}}},
      // The longer target wins whatever the order.
      {"tavrin::bridge::admin=error,tavrin::bridge=debug",
       {{Level::kDebug, "tavrin::bridge::discovery", true}, {Level::kWarn, "tavrin::bridge::admin", false}}},
      // Among equal targets the last one wins.
      {"info,error", {{Level::kWarn, "a", false}}},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    // On failure, error() holds the message and this case stops before its probes.
    ASSERT_TRUE(f) << c.filter << ": " << f.error();
    for (const auto& p : c.probes) {
      EXPECT_EQ(f->enabled(p.level, p.target), p.written)
          << c.filter << " / " << level_name(p.level) << " " << p.target;
    }
  }
}

TEST(Filter, TargetPrefixCoversNestedModulesOnly) {
  auto f = Filter::parse("tavrin::bridge=debug");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled(Level::kDebug, "tavrin::bridge"));
  EXPECT_TRUE(f->enabled(Level::kDebug, "tavrin::bridge::admin"));
  EXPECT_TRUE(f->enabled(Level::kDebug, "tavrin::bridge::admin::deep"));
  // Matching goes by whole module segments, so "tavrin::bridges" is not covered, and neither is
  // the shorter "tavrin".
  EXPECT_FALSE(f->enabled(Level::kDebug, "tavrin::bridges"));
  EXPECT_FALSE(f->enabled(Level::kDebug, "tavrin"));
  EXPECT_FALSE(f->enabled(Level::kDebug, "other::tavrin::bridge"));
}

TEST(Filter, StrictParseRefusesAnyInvalidItem) {
  for (const char* text : {"loud", "info,tavrin=loud", "=info", "tavrin:=info", "info,,debug",
                           "tavrin::=info", "a b=info", "warning"}) {
    EXPECT_FALSE(Filter::parse(text)) << text;
  }
  auto f = Filter::parse("info,tavrin=loud");
  ASSERT_FALSE(f);
  // The error quotes the bad level name, so "loud" appears with its quotes.
  EXPECT_NE(f.error().find("\"loud\""), std::string::npos) << f.error();
}

TEST(Filter, LenientParseKeepsValidItemsAndNamesTheOthers) {
  std::vector<std::string> problems;
  // Two of the three items are bad; problems come in input order, one per rejected item.
  Filter f = Filter::parse_lenient("debug,tavrin::transport=loud,=x", problems);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_NE(problems[0].find("tavrin::transport=loud"), std::string::npos) << problems[0];
  EXPECT_NE(problems[0].find("not a level name"), std::string::npos) << problems[0];
  EXPECT_NE(problems[1].find("=x"), std::string::npos) << problems[1];
  ASSERT_EQ(f.directives().size(), 1u);
  EXPECT_TRUE(f.enabled(Level::kDebug, "tavrin::transport"));
}

}  // namespace
}  // namespace tavrin::logging
