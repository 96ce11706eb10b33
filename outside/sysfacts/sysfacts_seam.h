// Test seam of the facts: every fact comes from the node configuration file,
// which a test writes and reloads. What a file cannot show is one query
// failing while the others answer; this makes the named query (its function
// name, "isSysUpgradeFinish") answer -1 as it does for a refused file.
#ifndef VORN_OUTSIDE_SYSFACTS_SYSFACTS_SEAM_H
#define VORN_OUTSIDE_SYSFACTS_SYSFACTS_SEAM_H

// A null query makes every query answer from the configuration again.
void setSysFactsQueryFailingForTest(const char *query, bool fails);

#endif
