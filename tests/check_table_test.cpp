// The table of checks itself: names once each, every requirement naming a
// check that runs before it, and every check with one body.
#include "checks/checks.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using pddll::host::checks::allChecks;

TEST(CheckTable, EachRequirementRunsEarlierAndEachCheckHasOneBody) {
    std::set<std::string> earlier;
    for (const auto &check : allChecks()) {
        EXPECT_TRUE(earlier.insert(check.name).second) << check.name << " is in the table twice";
        EXPECT_NE(check.run == nullptr, check.inspect == nullptr) << check.name << " needs exactly one body";
        for (const auto &requirement : check.requirements) {
            EXPECT_NE(std::string(requirement.check), check.name) << check.name << " requires itself";
            EXPECT_TRUE(earlier.count(requirement.check) != 0)
                << check.name << " requires " << requirement.check << ", which does not run before it";
        }
    }
    EXPECT_EQ(std::string(allChecks().front().name), "exports");
}

TEST(CheckTable, FindsEachCheckByItsNameOnly) {
    for (const auto &check : allChecks()) EXPECT_EQ(pddll::host::checks::findCheck(check.name), &check);
    EXPECT_EQ(pddll::host::checks::findCheck("nonsense"), nullptr);
    EXPECT_EQ(pddll::host::checks::findCheck(""), nullptr);
}

}  // namespace
