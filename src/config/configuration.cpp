#include "config/configuration.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/dos_path.h"
#include "platform/stream.h"
#include "session/exit_codes.h"

Settings settings;
std::unique_ptr<char[]> keyword_text;
KeywordSet keyword_sets[MAX_KEYWORD_SETS];
std::int16_t keyword_set_count = 0;

namespace {

constexpr int SET_SLOT_SIZE = MAX_SET_LINE + 1;
constexpr int LINE_BUFFER_SIZE = CONFIG_LINE_MAX + 1;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Splits a line in place into its upper-cased key and its value; false for a line
// without a key and for a comment.
bool split_line(char* line, char*& key, char*& value) {
    strip_newline(line);
    char* p = line;
    while (is_blank(*p))
        ++p;
    if (*p == '\0') return false;
    key = p;
    for (; *p != '\0' && !is_blank(*p); ++p)
        *p = upper_case(*p);
    if (*p != '\0') {
        *p++ = '\0';
        while (is_blank(*p))
            ++p;
    }
    value = p;
    return key[0] != ';';
}

// An EXCLUDE value holds one or more patterns, separated as on a DOS command line by
// blanks, tabs or commas, none of which a DOS name can hold.
void add_exclusions(std::string_view value) {
    constexpr std::string_view SEPARATORS = " \t,";
    for (std::size_t at = value.find_first_not_of(SEPARATORS); at != std::string_view::npos;) {
        std::size_t end = std::min(value.find_first_of(SEPARATORS, at), value.size());
        settings.exclude.emplace_back(value.substr(at, end - at));
        at = value.find_first_not_of(SEPARATORS, end);
    }
}

void apply_setting(const char* key, const char* value) {
    if (std::strcmp(key, "LOG_FILE") == 0) {
        settings.log_file = value;
    } else if (std::strcmp(key, "STORAGE_DIR") == 0) {
        settings.storage_dir = value;
    } else if (std::strcmp(key, "ADS_DB") == 0) {
        settings.ads_db = value;
    } else if (std::strcmp(key, "ALLOW_DB") == 0) {
        settings.allow_db = value;
    } else if (std::strcmp(key, "REPORT_FILE") == 0) {
        settings.report_file = value;
    } else if (std::strcmp(key, "EXCLUDE") == 0) {
        add_exclusions(value);
    } else if (std::strcmp(key, "CRC_DISP") == 0) {
        if (upper_case(value[0]) == 'S') settings.crc_disp = DISPOSE_STORE;
    } else if (std::strcmp(key, "KEYWORD_DISP") == 0) {
        if (upper_case(value[0]) == 'D') settings.keyword_disp = DISPOSE_DELETE;
    } else if (std::strcmp(key, "KEYWORDS") == 0) {
        // Past one line more than the sets allowed, the second pass stops anyway, so
        // the count (and the store) need grow no further.
        if (keyword_set_count <= MAX_KEYWORD_SETS) ++keyword_set_count;
    }
}

// Cuts slot `set` into keywords at its commas and enters them; 0 or the line's code.
int enter_keyword_set(int set, const char* value) {
    if (std::strlen(value) > static_cast<std::size_t>(MAX_SET_LINE)) {
        return EXIT_SET_LINE_TOO_LONG;
    }
    char* slot = keyword_text.get() + static_cast<std::ptrdiff_t>(set) * SET_SLOT_SIZE;
    std::strcpy(slot, value);
    const char* found[MAX_SET_KEYWORDS] = {};
    int count = 0;
    for (char* p = slot; *p != '\0';) {
        if (*p == ',') {
            *p++ = '\0';
            continue;
        }
        if (count == MAX_SET_KEYWORDS) return EXIT_TOO_MANY_KEYWORDS;
        found[count++] = p;
        while (*p != '\0' && *p != ',')
            ++p;
    }
    if (count < MIN_SET_KEYWORDS) return EXIT_TOO_FEW_KEYWORDS;
    if (set == MAX_KEYWORD_SETS) return EXIT_TOO_MANY_SETS;
    for (int i = 0; i < count; ++i)
        keyword_sets[set].keywords[i] = found[i];
    keyword_sets[set].keywords[count] = nullptr;
    return 0;
}

void read_settings_pass(Stream* file) {
    char line[LINE_BUFFER_SIZE];
    char* key = nullptr;
    char* value = nullptr;
    while (stream_read_line(file, line, LINE_BUFFER_SIZE)) {
        if (split_line(line, key, value)) apply_setting(key, value);
    }
}

// Enters at most `slots` sets, the number the store was sized for: a file that yields
// more on its second reading must never write past the store.
int read_keyword_pass(Stream* file, int slots) {
    char line[LINE_BUFFER_SIZE];
    char* key = nullptr;
    char* value = nullptr;
    int set = 0;
    while (stream_read_line(file, line, LINE_BUFFER_SIZE)) {
        if (!split_line(line, key, value) || std::strcmp(key, "KEYWORDS") != 0) continue;
        if (set == slots) break;
        int code = enter_keyword_set(set, value);
        if (code != 0) return code;
        ++set;
    }
    keyword_set_count = static_cast<std::int16_t>(set);
    return 0;
}

}  // namespace

std::span<const KeywordSet> configured_keyword_sets() {
    return {keyword_sets, static_cast<std::size_t>(keyword_set_count)};
}

void strip_newline(char* line) {
    if (char* newline = std::strchr(line, '\n')) *newline = '\0';
}

int read_configuration(const std::string& path) {
    settings = Settings{};
    settings.crc_disp = DISPOSE_DELETE;
    settings.keyword_disp = DISPOSE_STORE;
    keyword_set_count = 0;
    for (KeywordSet& set : keyword_sets)
        set = KeywordSet{};

    // The file stays open after an error; the end of the run closes it.
    Stream* file = open_stream(path, "rt", Sharing::DENY_WRITE);
    if (!file) return EXIT_CONFIG_NOT_FOUND;
    // Without its identity the scan could not keep the file from being taken for an ad.
    FileStatus read_file;
    if (platform().file_status(stream_handle(file), read_file) != 0) return EXIT_CONFIG_NOT_FOUND;
    settings.config_file = read_file.id;
    read_settings_pass(file);
    // A file that could not be read whole would give a configuration it does not hold.
    if (stream_error(file)) return EXIT_CONFIG_NOT_FOUND;

    std::size_t store_size = static_cast<std::size_t>(keyword_set_count) * SET_SLOT_SIZE;
    keyword_text.reset(new (std::nothrow) char[store_size]);
    if (!keyword_text) return EXIT_NO_MEMORY;
    if (stream_seek(file, 0, Whence::START) != 0) return EXIT_CONFIG_NOT_FOUND;

    int code = read_keyword_pass(file, keyword_set_count);
    if (code != 0) return code;
    if (stream_error(file)) return EXIT_CONFIG_NOT_FOUND;
    close_stream(file);
    return 0;
}
