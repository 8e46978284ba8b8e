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

constexpr const char* STORED_COPY_FORMAT = "%sBBS_AD.%03d";
constexpr const char* STORED_COPY_PATTERN = "%sBBS_AD.*";
constexpr long STORAGE_NUMBER_CLAMP = MAX_STORAGE_NUMBER;  // any higher is as full

bool has_control_character(std::string_view name) {
    return std::any_of(name.begin(), name.end(), is_control_character);
}

// An optional sign and the digits after it, like the C library's atoi, but clamped so
// that no extension can overflow the count.
long storage_number_of(std::string_view extension) {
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

// Takes the next free number: a name taken already (by a file the numbering did not
// see, or by another scan storing at the same moment) passes to the number after it.
StoreResult store_copy(Storage& storage, const CopyMaker& make_copy) {
    for (;;) {
        if (storage.number >= MAX_STORAGE_NUMBER) return STORAGE_FULL;
        ++storage.number;
        std::string copy_path =
            format_text(STORED_COPY_FORMAT, storage.prefix.c_str(), storage.number);
        int result = make_copy(copy_path);
        if (result == COPY_DONE) return STORED;
        if (result != COPY_NAME_TAKEN) {
            --storage.number;  // nothing was stored under it
            return STORE_FAILED;
        }
    }
}

std::string error_line(const char* format, const std::string& name) {
    return format_text(format, name.c_str());
}

std::string delete_ad(const ExaminedAd& ad, const std::string& shown) {
    switch (platform().remove_examined_file(ad.file, ad.examined)) {
        case RemoveResult::REMOVED:
            return {};
        case RemoveResult::CHANGED:
            return error_line("      ERROR: %s changed during the scan; it is kept.", shown);
        case RemoveResult::FAILED:
            break;
    }
    return error_line("      ERROR: Unable to delete %s.", shown);
}

// The list file is a code page 437 file, as DOS programs read it: a name with a
// character that code page 437 lacks is not listed, since whoever acts on the list would
// not find the file by a name with "?" in its place (and "?" matches other names too).
std::string list_file_name(const std::string& name, const std::string& shown, Stream* list_stream) {
    bool complete = true;
    std::string listed = text_in_cp437(name, &complete);
    if (!complete) return error_line("      ERROR: %s cannot be listed; it is kept.", shown);
    return list_ad(listed, shown, list_stream);
}

}  // namespace

std::string storage_prefix(const std::string& storage_dir) {
    if (storage_dir.empty() || ends_with_separator(storage_dir)) return storage_dir;
    return platform().is_directory(storage_dir) ? with_separator(storage_dir) : storage_dir;
}

int highest_storage_number(std::string_view storage_prefix) {
    FindSearch search;
    long highest = 0;
    std::string pattern = format_text(STORED_COPY_PATTERN, std::string(storage_prefix).c_str());
    for (const FindEntry* e = find_first(pattern, search); e; e = find_next(search)) {
        std::size_t dot = e->name.find('.');
        std::string_view extension = dot == std::string::npos
                                         ? std::string_view()
                                         : std::string_view(e->name).substr(dot + 1);
        highest = std::max(highest, storage_number_of(extension));
    }
    return static_cast<int>(std::min(highest, STORAGE_NUMBER_CLAMP));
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
    StoreResult stored = store_copy(storage, make_copy);
    int number = stored == STORED ? storage.number : storage.number + 1;
    d.action_text = format_text("  %s stored as BBS_AD.%03d", shown.c_str(), number);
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

std::string list_ad(std::string_view listed, const std::string& shown, Stream* list_stream) {
    // A name that could carry a line end or a terminal sequence never reaches the list:
    // whoever acts on the list would act on another name.
    if (has_control_character(listed))
        return error_line("      ERROR: %s cannot be listed; it is kept.", shown);
    if (!stream_write(list_stream, std::string(listed) + "\n") || stream_flush(list_stream) != 0)
        return error_line("      ERROR: Unable to write %s to the list file.", shown);
    return {};
}

Disposal dispose_ad(const ExaminedAd& ad, MatchKind kind, Storage& storage, Stream* list_stream,
                    std::span<std::byte> buffer) {
    Disposal d;
    std::string shown = printable_name(ad.name);
    auto copy = [&](const std::string& copy_path) {
        return copy_with_timestamp(ad.file, ad.examined, copy_path, buffer);
    };
    if (!store_if_due(shown, kind, storage, copy, d)) return d;
    d.error_line = list_stream ? list_file_name(ad.name, shown, list_stream) : delete_ad(ad, shown);
    d.in_place = !d.error_line.empty();
    return d;
}
