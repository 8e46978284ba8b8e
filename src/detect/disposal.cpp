#include "detect/disposal.h"

#include <algorithm>
#include <cstdlib>

#include "config/configuration.h"
#include "platform/stream.h"
#include "run/console.h"
#include "run/disk_buffer.h"

namespace {

constexpr const char* STORED_COPY_FORMAT = "%sBBS_AD.%03d";
constexpr const char* STORED_COPY_PATTERN = "%sBBS_AD.*";
constexpr long STORAGE_NUMBER_CLAMP = 100000;

bool has_control_character(std::string_view name) {
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    }
    return false;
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

bool copy_due(MatchKind kind) {
    if (settings.storage_dir[0] == '\0') return false;
    return kind == MATCH_FINGERPRINT ? settings.crc_disp == DISPOSE_STORE
                                     : settings.keyword_disp == DISPOSE_STORE;
}

bool copy_bytes(Handle from, Handle to) {
    for (;;) {
        long n = platform().read(from, disk_buffer);
        if (n == 0) return true;
        if (n < 0) return false;
        if (platform().write(to, disk_buffer.first(static_cast<std::size_t>(n))) != n) return false;
    }
}

enum StoreResult { STORED, STORE_FAILED, STORAGE_FULL };

// Takes the next free number: a name taken already (by a file the numbering did not
// see, or by another scan storing at the same moment) passes to the number after it.
StoreResult store_copy(const FindEntry& entry, int& storage_number) {
    for (;;) {
        if (storage_number >= MAX_STORAGE_NUMBER) return STORAGE_FULL;
        ++storage_number;
        std::string copy_path =
            format_text(STORED_COPY_FORMAT, settings.storage_dir, storage_number);
        int result = copy_with_timestamp(entry.host, copy_path);
        if (result == COPY_DONE) return STORED;
        if (result != COPY_NAME_TAKEN) {
            --storage_number;  // nothing was stored under it
            return STORE_FAILED;
        }
    }
}

// The file about to be deleted must still be the one that was examined, unchanged. The
// name giving the same inode is not enough: a freed inode number is handed out again
// at once, so a file (or a link, which the exact open refuses) put in place of the ad
// can carry the ad's number; its modification stamp tells it apart.
bool still_examined_file(const FindEntry& entry) {
    Platform& os = platform();
    FileId now;
    if (os.path_identity(entry.host, now) != 0 || !(now == entry.id)) return false;
    Handle h = os.open_file(entry.host, OpenMode::READ, Sharing::DENY_WRITE);
    if (h == NO_HANDLE) return false;
    FileId opened;
    FileStamp stamp;
    bool same = os.file_identity(h, opened) == 0 && opened == entry.id &&
                os.get_file_stamp(h, stamp) == 0 &&
                stamp.modified_sec == entry.stamp.modified_sec &&
                stamp.modified_nsec == entry.stamp.modified_nsec;
    os.close(h);
    return same;
}

std::string error_line(const char* format, const std::string& name) {
    return format_text(format, name.c_str());
}

}  // namespace

std::string printable_name(std::string_view name) {
    std::string shown(name);
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return shown;
}

int highest_storage_number(std::string_view storage_dir) {
    FindSearch search;
    long highest = 0;
    std::string pattern = format_text(STORED_COPY_PATTERN, std::string(storage_dir).c_str());
    for (const FindEntry* e = find_first(pattern, search); e; e = find_next(search)) {
        std::size_t dot = e->name.find('.');
        std::string_view extension = dot == std::string::npos
                                         ? std::string_view()
                                         : std::string_view(e->name).substr(dot + 1);
        highest = std::max(highest, storage_number_of(extension));
    }
    return static_cast<int>(std::min(highest, STORAGE_NUMBER_CLAMP));
}

int copy_with_timestamp(PathRef source, std::string_view destination_path) {
    Platform& os = platform();
    Handle from = os.open_file(source, OpenMode::READ, Sharing::DENY_READ_WRITE);
    if (from == NO_HANDLE) return COPY_FAILED;
    Handle to = os.open_file(destination_path, OpenMode::CREATE_NEW, Sharing::DENY_READ_WRITE);
    if (to == NO_HANDLE) {
        bool taken = os.last_error() == PlatformError::EXISTS;
        os.close(from);
        return taken ? COPY_NAME_TAKEN : COPY_FAILED;
    }
    FileStamp stamp;
    // The stamp is set after the last write, or the write would change it; the copy is
    // flushed, and then its directory entry, before anyone may delete the original.
    bool copied = os.get_file_stamp(from, stamp) == 0 && copy_bytes(from, to) &&
                  os.set_file_stamp(to, stamp) == 0 && os.sync(to) == 0;
    os.close(from);
    copied = os.close(to) == 0 && copied;
    copied = copied && os.sync_directory(destination_path) == 0;
    if (!copied) {
        os.delete_file(destination_path);
        return COPY_FAILED;
    }
    return COPY_DONE;
}

Disposal dispose_ad(const FindEntry& entry, MatchKind kind, int& storage_number,
                    Stream* list_stream) {
    Disposal d;
    std::string shown = printable_name(entry.name);
    bool kept = false;
    if (copy_due(kind)) {
        StoreResult stored = store_copy(entry, storage_number);
        int number = stored == STORED ? storage_number : storage_number + 1;
        d.action_text = format_text("  %s stored as BBS_AD.%03d", shown.c_str(), number);
        if (stored == STORAGE_FULL) {
            d.error_line = error_line("      ERROR: Storage directory is full; %s is kept.", shown);
            kept = true;
        } else if (stored == STORE_FAILED) {
            d.error_line =
                error_line("      ERROR: Unable to store a copy of %s; the file is kept.", shown);
            kept = true;
        }
    } else {
        d.action_text = format_text("  %s deleted", shown.c_str());
    }

    // An ad whose copy could not be made is not listed either: whoever acts on the list
    // deletes what it names, and the ad would be gone without its copy.
    if (kept) return d;
    if (list_stream) {
        // A name that could carry a line end or a terminal sequence never reaches the
        // list: whoever acts on the list would act on another name.
        if (has_control_character(entry.name)) {
            if (d.error_line.empty())
                d.error_line = error_line("      ERROR: %s cannot be listed; it is kept.", shown);
        } else if (!stream_write(list_stream, entry.name + "\n") ||
                   stream_flush(list_stream) != 0) {
            if (d.error_line.empty())
                d.error_line =
                    error_line("      ERROR: Unable to write %s to the list file.", shown);
        }
        return d;
    }
    if (!still_examined_file(entry)) {
        d.error_line = error_line("      ERROR: %s changed during the scan; it is kept.", shown);
        return d;
    }
    if (platform().set_file_attributes(entry.host, ATTRIBUTE_NORMAL) != 0 ||
        platform().delete_file(entry.host) != 0) {
        d.error_line = error_line("      ERROR: Unable to delete %s.", shown);
    }
    return d;
}
