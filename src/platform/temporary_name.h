// The names of the temporaries that replace a file: "PREFIX" + "PID-N.tmp", where the
// prefix is made from the target's own name, so that the next holder of the target's
// lock knows a leftover of a killed run for what it is. The same on every host; each
// host says how the name is hidden from directory searches.
#pragma once

#include <string>
#include <string_view>

// ".NAME.nixbill-" for a target named NAME; long names are shortened to keep the whole
// temporary within a name's limit.
std::string temporary_prefix(std::string_view target_name);

// Whether `name` is a temporary of the target that `prefix` was made for, or the
// temporary's own ".tmp" (a program's new file, written beside a temporary it updates).
bool is_temporary_of(std::string_view name, std::string_view prefix);

// "PID-N.tmp": the process and a random number, unique enough for a few attempts.
std::string temporary_suffix(unsigned long process_id);
