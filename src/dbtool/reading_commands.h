// The commands that read a database: list (records or, with count_only, their number),
// export (the text form) and check (with repair, the one that may rewrite it). Each
// prints its results and messages and returns the tool's status.
#pragma once

#include <string>

int list_database(const std::string& path, bool count_only);
int export_database(const std::string& path);
int check_database(const std::string& path, bool repair);
