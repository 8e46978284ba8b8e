// What is done with a detected ad: a numbered stored copy (BBS_AD.001 to BBS_AD.999,
// the ad's bytes and stamp), then its deletion, or its name on the list file. An ad is
// never deleted unless its copy, when one is due, was made completely and flushed, and
// no stored copy is ever overwritten.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

struct Stream;

enum MatchKind { MATCH_NONE, MATCH_FINGERPRINT, MATCH_KEYWORD_SET };

inline constexpr int MAX_STORAGE_NUMBER = 999;

enum CopyResult { COPY_DONE = 0, COPY_FAILED = -1, COPY_NAME_TAKEN = -2 };

// The highest number among the stored copies in the storage directory; 0 for none.
int highest_storage_number(std::string_view storage_dir);

// Copies the source into a newly created destination with the source's stamp, flushed
// to disk; a destination that exists already is never touched (COPY_NAME_TAKEN).
int copy_with_timestamp(PathRef source, std::string_view destination_path);

struct Disposal {
    std::string action_text;  // "  NAME stored as BBS_AD.nnn" or "  NAME deleted"
    std::string error_line;   // empty, or the line that says what could not be done
};

// Stores, lists or deletes one ad; raises storage_number for each stored copy.
Disposal dispose_ad(const FindEntry& entry, MatchKind kind, int& storage_number,
                    Stream* list_stream);

// The name as it may be shown: control characters become "?".
std::string printable_name(std::string_view name);
