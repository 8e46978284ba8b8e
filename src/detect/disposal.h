// What is done with a detected ad: a numbered stored copy (BBS_AD.001 and up, the ad's
// bytes and stamps), then its deletion, or its name on the list file. An ad is never
// deleted unless its copy, when one is due, was made completely and flushed; only the
// very file that was examined is ever copied or deleted; no stored copy is overwritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/examination.h"
#include "platform/platform.h"

struct Stream;

// The numbering's 16-bit signed counter; past BBS_AD.999 the numbers simply grow longer.
inline constexpr int MAX_STORAGE_NUMBER = 32767;

// A stored copy's name, "BBS_AD." and its number in at least three digits, and the number
// that a name stands for: the digits after the dot, read like the C library's atoi (an
// optional sign, then the digits up to the first other character; none gives 0). Every
// spelling of the name comes from these two.
std::string stored_copy_name(int number);
long stored_copy_number(std::string_view name);

enum CopyResult { COPY_DONE = 0, COPY_FAILED = -1, COPY_NAME_TAKEN = -2 };

// Where stored copies go: the STORAGE_DIR prefix (empty: nothing is stored) and the
// last number used. Numbers follow the highest one found at the start; once the next
// would pass MAX_STORAGE_NUMBER, the lowest free ones are taken, as the storage
// directory holds them (`taken`, read then), so that a stray high number never jams it.
struct Storage {
    std::string prefix;
    int number = 0;
    std::vector<bool> taken;  // by number, once the numbers have run past the highest
};

// The STORAGE_DIR value as a prefix: an existing directory named without its closing
// separator gets one, so that copies go into it rather than beside it.
std::string storage_prefix(const std::string& storage_dir);

// The highest number among the stored copies under the prefix; 0 for none.
int highest_storage_number(std::string_view storage_prefix);

// Whether the file `id` is one that the numbering counts as a stored copy under the
// prefix (BBS_AD. and a number, in any case), whatever name it is reached by.
bool is_stored_copy(std::string_view storage_prefix, const FileId& id);

// Copies the examined source into a newly created destination with the stamps the
// source had when it was examined, flushed to disk; a destination that exists already
// is never touched (COPY_NAME_TAKEN), and a source that is no longer the examined file
// is not copied.
int copy_with_timestamp(const HostPath& source, const FileStatus& examined,
                        std::string_view destination_path, std::span<std::byte> buffer);

struct Disposal {
    std::string action_text;  // "  NAME stored as BBS_AD.nnn" or "  NAME deleted"
    std::string copy_name;    // "BBS_AD.nnn", the copy made; empty when none was
    std::string error_line;   // empty, or the line that says what could not be done
    bool in_place = false;    // the ad could not be disposed of and is still there
};

// Makes the stored copy under the path it is given: COPY_DONE, COPY_FAILED, or
// COPY_NAME_TAKEN when the name exists already (the next number is then tried).
using CopyMaker = std::function<int(const std::string& copy_path)>;

// The first half of every disposal: stores the copy through `make_copy` when the kind
// and the configuration ask for one, and forms the action text with the shown name.
// false when a copy was due and could not be made: the error line says so and the ad
// stays where it is, neither listed nor removed.
bool store_if_due(const std::string& shown, MatchKind kind, Storage& storage,
                  const CopyMaker& make_copy, Disposal& d);

// The copies of a sweep, which stores one copy of each ad, not of each file: a file base
// holds the same ad thousands of times, and the numbers would run out. `stored` has the
// fingerprint (CRC-32, size) of every copy made; `skipped` counts the ads whose copy was
// due and not made, since their fingerprint had one already.
struct StoredFingerprints {
    std::set<std::pair<std::uint32_t, std::int64_t>> stored;
    std::int32_t skipped = 0;
    std::int32_t made = 0;
};

// store_if_due for an ad of fingerprint (`crc`, `size`) in a sweep: the first ad of each
// fingerprint gets its copy, the others none ("deleted", as if no copy were due).
bool store_first_copy(const std::string& shown, MatchKind kind, std::uint32_t crc,
                      std::int64_t size, Storage& storage, StoredFingerprints& prints,
                      const CopyMaker& make_copy, Disposal& d);

// A file's name as the list file, a code page 437 file as DOS programs read it, holds
// it; empty when code page 437 lacks one of its characters: whoever acts on the list
// would not find the file by a name with "?" in its place (and "?" matches other names
// too), so it is not listed.
std::string list_file_name(const std::string& name);

// Writes `listed` and a line end to the list file; empty, or the error line that says
// why it is not listed (a name with a control character never is, nor is a thing that
// has no name, as an archive's comment).
std::string list_ad(std::string_view listed, const std::string& shown, Stream* list_stream);

// Deletes the file at its exact host path, if it is still the one examined; empty, or
// the error line that says why it is kept.
std::string delete_examined(const HostPath& file, const FileStatus& examined,
                            const std::string& shown);
