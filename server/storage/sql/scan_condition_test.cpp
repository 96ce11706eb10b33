#include "server/storage/sql/scan_condition.h"

#include <gtest/gtest.h>

namespace {

struct ConditionCase {
    const char *text;
    bool contained;
};

TEST(ScanCondition, OnlyConditionsThatStayInTheirClauseAreAccepted)
{
    const ConditionCase cases[] = {
        // Conditions a client writes.
        {"cfg_node.node_id > 1", true},
        {"(a = 1 OR b = 2) AND (c IN (1, 2, 3))", true},
        {"name = 'x)'", true},
        {"name = 'it''s (' OR name = '--'", true},
        {"name LIKE '%;%'", true},
        {"\"odd)name\" = 1 AND `a(b` = 2 AND [c)d] = 3", true},
        {"\"a\"\"b\" = '/* no comment */'", true},
        {"", true},
        // Escapes from the parenthesis around the condition.
        {"1=1) UNION SELECT name, sql, 1, 1 FROM sqlite_master --", false},
        {"1=1) UNION SELECT name, sql, 1, 1 FROM sqlite_master WHERE (1=1", false},
        {"a = 1) OR (1 = 1", false},
        {"((a = 1)", false},
        {"a = 1)", false},
        // Comments and terminators outside literals.
        {"1=1 -- rest", false},
        {"1=1 /* rest */", false},
        {"1=1; DELETE FROM t", false},
        // A query of its own inside the condition, in any case; the words
        // inside literals, quoted names and longer words are no query.
        {"(WITH RECURSIVE t(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM t) SELECT count(*) FROM t) > 0", false},
        {"a IN (select b FROM t)", false},
        {"EXISTS (SeLeCt 1)", false},
        {"a = (VALUES(1))", false},
        {"name = 'select with values' AND \"select\" = 1 AND selected = 1 AND t.withdrawn = 0", true},
        // Literals and quoted names that never close hide the rest.
        {"name = 'x) UNION SELECT 1", false},
        {"\"a = 1", false},
        {"[a = 1", false},
    };
    for (const ConditionCase &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isContainedCondition(c.text), c.contained);
    }
    EXPECT_FALSE(isContainedCondition(nullptr));
}

}  // namespace
