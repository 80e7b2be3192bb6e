// The companion tools' command lines, read the same way by each.
#pragma once

// Prints "TOOL: WHY: WHAT" and the usage to standard error; returns 2, the
// status of bad usage.
int usage_error(const char* tool, const char* usage, const char* why, const char* what);

// A number from `low` to `high`, all of `text`; false (and `out` as it was)
// otherwise.
bool parse_number(const char* text, double low, double high, double& out);
