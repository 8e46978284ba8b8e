// Adding one ad file's fingerprint to the master database, or merging a second database
// into it; both then rebuild the master sorted and without exact duplicates. The master
// is held exclusively from its first open to the end of its rewrite, and the rewrite
// replaces it whole (written beside it, flushed, renamed over it), so no update is lost
// to another one and no reader ever sees a torn database.
#pragma once

#include <cstddef>
#include <span>
#include <string>

// The paths as typed; `buffer` is the run's disk buffer, through which -F reads the ad
// file. Returns 0, or 110, 114, 115 or 120 after its console message.
int update_database(const std::string& master_path, const std::string& operand_path, bool add_mode,
                    std::span<std::byte> buffer);
