#include "detect/disposal.h"

#include <algorithm>
#include <cstdlib>

#include "config/configuration.h"
#include "platform/dos_path.h"
#include "platform/file_replacement.h"
#include "platform/stream.h"
#include "platform/text_encoding.h"
#include "session/console.h"

namespace {

constexpr const char* STORED_COPY_STEM = "BBS_AD.";
constexpr long STORAGE_NUMBER_CLAMP = MAX_STORAGE_NUMBER;  // any higher is as high

bool has_control_character(std::string_view name) {
    return std::any_of(name.begin(), name.end(), is_control_character);
}

// An optional sign and the digits after it, like the C library's atoi, but clamped so
// that no extension can overflow the count.
long number_of_extension(std::string_view extension) {
    std::size_t i = 0;
    bool negative = false;
    if (i < extension.size() && (extension[i] == '+' || extension[i] == '-')) {
        negative = extension[i] == '-';
        ++i;
    }
    long value = 0;
    for (; i < extension.size() && extension[i] >= '0' && extension[i] <= '9'; ++i) {
        if (value < STORAGE_NUMBER_CLAMP) value = value * 10 + (extension[i] - '0');
    }
    return negative ? -value : value;
}

bool copy_due(const Storage& storage, MatchKind kind) {
    if (storage.prefix.empty()) return false;
    return kind == MATCH_FINGERPRINT ? settings.crc_disp == DISPOSE_STORE
                                     : settings.keyword_disp == DISPOSE_STORE;
}

bool copy_bytes(Handle from, Handle to, std::span<std::byte> buffer) {
    for (;;) {
        long n = platform().read(from, buffer);
        if (n == 0) return true;
        if (n < 0) return false;
        if (platform().write(to, buffer.first(static_cast<std::size_t>(n))) != n) return false;
    }
}

enum StoreResult { STORED, STORE_FAILED, STORAGE_FULL };

// The search for what the numbering counts as stored copies under the prefix: the
// ordinary files "BBS_AD.*", with or without an extension.
const FindEntry* first_stored_copy(std::string_view prefix, FindSearch& search) {
    return find_first(std::string(prefix) + STORED_COPY_STEM + "*", search);
}

// The stored copies' numbers that the storage directory holds.
std::vector<bool> numbers_taken(const std::string& prefix) {
    std::vector<bool> taken(MAX_STORAGE_NUMBER + 1, false);
    FindSearch search;
    for (const FindEntry* e = first_stored_copy(prefix, search); e; e = find_next(search)) {
        long n = stored_copy_number(e->name);
        if (n > 0 && n <= MAX_STORAGE_NUMBER) taken[static_cast<std::size_t>(n)] = true;
    }
    return taken;
}

// The number for the next copy: the one after the last, and once that would pass the
// limit, the lowest free one; 0 when every number is taken.
int next_storage_number(Storage& storage) {
    if (storage.taken.empty()) {
        if (storage.number < MAX_STORAGE_NUMBER) return storage.number + 1;
        storage.taken = numbers_taken(storage.prefix);
    }
    for (int n = 1; n <= MAX_STORAGE_NUMBER; ++n) {
        if (!storage.taken[static_cast<std::size_t>(n)]) return n;
    }
    return 0;
}

void take_storage_number(Storage& storage, int n) {
    if (storage.taken.empty()) {
        storage.number = n;
    } else {
        storage.taken[static_cast<std::size_t>(n)] = true;
    }
}

// Takes the next free number: a name taken already (by a file the numbering did not
// see, or by another scan storing at the same moment) passes to the number after it. A
// number whose copy failed is not used up.
StoreResult store_copy(Storage& storage, const CopyMaker& make_copy, int& number) {
    for (;;) {
        number = next_storage_number(storage);
        if (number == 0) return STORAGE_FULL;
        int result = make_copy(storage.prefix + stored_copy_name(number));
        if (result == COPY_FAILED) return STORE_FAILED;
        take_storage_number(storage, number);
        if (result == COPY_DONE) return STORED;
    }
}

std::string error_line(const char* format, const std::string& name) {
    return format_text(format, name.c_str());
}

}  // namespace

std::string stored_copy_name(int number) {
    return format_text("%s%03d", STORED_COPY_STEM, number);
}

long stored_copy_number(std::string_view name) {
    std::size_t dot = name.find('.');
    return number_of_extension(dot == std::string_view::npos ? std::string_view()
                                                             : name.substr(dot + 1));
}

std::string storage_prefix(const std::string& storage_dir) {
    if (storage_dir.empty() || ends_with_separator(storage_dir)) return storage_dir;
    // Case twins of which one is a directory name a directory too, only not which one:
    // copies never go beside them, where a name would be taken for the prefix.
    PathKind kind = platform().path_kind(storage_dir);
    bool directory = kind == PathKind::DIRECTORY || kind == PathKind::TWIN_DIRECTORIES;
    return directory ? with_separator(storage_dir) : storage_dir;
}

int highest_storage_number(std::string_view storage_prefix) {
    FindSearch search;
    long highest = 0;
    for (const FindEntry* e = first_stored_copy(storage_prefix, search); e; e = find_next(search))
        highest = std::max(highest, stored_copy_number(e->name));
    return static_cast<int>(std::min(highest, STORAGE_NUMBER_CLAMP));
}

bool is_stored_copy(std::string_view storage_prefix, const FileId& id) {
    if (storage_prefix.empty()) return false;
    FindSearch search;
    for (const FindEntry* e = first_stored_copy(storage_prefix, search); e; e = find_next(search)) {
        if (e->id == id && e->name.find('.') != std::string::npos &&
            stored_copy_number(e->name) > 0)
            return true;
    }
    return false;
}

// The source must still be the file that was examined, or the copy would hold another
// file's bytes. The copy gets the stamps the ad had before the scan read it.
int copy_with_timestamp(const HostPath& source, const FileStatus& examined,
                        std::string_view destination_path, std::span<std::byte> buffer) {
    Platform& os = platform();
    FileHandle from(os.open_file(source, OpenMode::READ, Sharing::DENY_READ_WRITE));
    FileStatus now;
    if (!from || os.file_status(from.get(), now) != 0 || !same_version(now, examined))
        return COPY_FAILED;
    NewFile to;
    if (!to.create(destination_path))
        return to.error() == PlatformError::EXISTS ? COPY_NAME_TAKEN : COPY_FAILED;
    // The stamp is set after the last write, or the write would change it; the copy is
    // complete, flushed with its directory entry, before anyone may delete the original.
    bool copied = copy_bytes(from.get(), to.handle(), buffer) &&
                  os.set_file_stamp(to.handle(), examined.stamp) == 0 && to.complete();
    return copied ? COPY_DONE : COPY_FAILED;
}

bool store_if_due(const std::string& shown, MatchKind kind, Storage& storage,
                  const CopyMaker& make_copy, Disposal& d) {
    if (!copy_due(storage, kind)) {
        d.action_text = format_text("  %s deleted", shown.c_str());
        return true;
    }
    int number = 0;
    StoreResult stored = store_copy(storage, make_copy, number);
    // The line never claims a copy that was not made.
    if (stored == STORED) d.copy_name = stored_copy_name(number);
    d.action_text = stored == STORED
                        ? format_text("  %s stored as %s", shown.c_str(), d.copy_name.c_str())
                        : format_text("  %s not stored", shown.c_str());
    if (stored == STORAGE_FULL) {
        d.error_line = error_line("      ERROR: Storage directory is full; %s is kept.", shown);
    } else if (stored == STORE_FAILED) {
        d.error_line =
            error_line("      ERROR: Unable to store a copy of %s; the file is kept.", shown);
    }
    // An ad whose copy could not be made is not listed either: whoever acts on the list
    // deletes what it names, and the ad would be gone without its copy.
    d.in_place = !d.error_line.empty();
    return !d.in_place;
}

bool store_first_copy(const std::string& shown, MatchKind kind, std::uint32_t crc,
                      std::int64_t size, Storage& storage, StoredFingerprints& prints,
                      const CopyMaker& make_copy, Disposal& d) {
    std::pair fingerprint{crc, size};
    if (copy_due(storage, kind) && prints.stored.count(fingerprint) != 0) {
        ++prints.skipped;
        d.action_text = format_text("  %s deleted", shown.c_str());
        return true;
    }
    bool kept = store_if_due(shown, kind, storage, make_copy, d);
    if (!d.copy_name.empty()) {
        prints.stored.insert(fingerprint);
        ++prints.made;
    }
    return kept;
}

std::string list_file_name(const std::string& name) {
    bool complete = true;
    std::string listed = text_in_cp437(name, &complete);
    return complete ? listed : std::string();
}

std::string list_ad(std::string_view listed, const std::string& shown, Stream* list_stream) {
    // A name that could carry a line end or a terminal sequence never reaches the list:
    // whoever acts on the list would act on another name.
    if (listed.empty() || has_control_character(listed))
        return error_line("      ERROR: %s cannot be listed; it is kept.", shown);
    if (!stream_write(list_stream, std::string(listed) + "\n") || stream_flush(list_stream) != 0)
        return error_line("      ERROR: Unable to write %s to the list file.", shown);
    return {};
}

std::string delete_examined(const HostPath& file, const FileStatus& examined,
                            const std::string& shown) {
    switch (platform().remove_examined_file(file, examined)) {
        case RemoveResult::REMOVED:
            return {};
        case RemoveResult::CHANGED:
            return error_line("      ERROR: %s changed during the scan; it is kept.", shown);
        case RemoveResult::FAILED:
            break;
    }
    return error_line("      ERROR: Unable to delete %s.", shown);
}
