#include "config/configuration.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/dos_path.h"
#include "platform/stream.h"
#include "platform/text_encoding.h"
#include "session/exit_codes.h"

Settings settings;
std::unique_ptr<char[]> keyword_text;
KeywordSet keyword_sets[MAX_KEYWORD_SETS];
std::int16_t keyword_set_count = 0;
std::vector<AtLeastSet> at_least_sets;
std::vector<std::string> unless_keywords;

namespace {

RefusedSetting refused;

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

// The value of a key that takes one word or number: trailing blanks and tabs, which
// belong to a value, are no part of the word.
std::string_view word_of(std::string_view value) {
    std::size_t end = value.find_last_not_of(" \t");
    return end == std::string_view::npos ? std::string_view() : value.substr(0, end + 1);
}

bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return upper_case(x) == upper_case(y);
           });
}

// A decimal number of at most `limit`, digits only; false for anything else.
bool read_number(std::string_view text, std::int32_t limit, std::int32_t& number) {
    if (text.empty() || text.size() > 6) return false;
    std::int32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n > limit) return false;
    number = n;
    return true;
}

bool refuse(const char* key, const char* reason) {
    refused = {key, reason};
    return false;
}

// A keyword of a KEYWORDS_AT_LEAST set that begins with a brace (after any blanks and
// tabs) is a pattern: closed by the brace at its end (blanks and tabs may follow it),
// holding at least one character and no other brace.
bool valid_keyword(std::string_view k) {
    std::size_t from = k.find_first_not_of(" \t");
    if (from == std::string_view::npos || k[from] != '{') return true;
    k = word_of(k.substr(from));
    return k.size() > 2 && k.back() == '}' &&
           k.substr(1, k.size() - 2).find_first_of("{}") == std::string_view::npos;
}

// "K keyword,keyword,...": the count, blanks or tabs, then keywords cut at commas as in
// a KEYWORDS line, each exactly as typed.
bool add_at_least_set(std::string_view value) {
    const char* key = "KEYWORDS_AT_LEAST";
    if (value.size() > static_cast<std::size_t>(MAX_AT_LEAST_LINE))
        return refuse(key, "longer than 200 characters");
    if (at_least_sets.size() == static_cast<std::size_t>(MAX_AT_LEAST_SETS))
        return refuse(key, "more than 100 such sets");
    std::size_t blank = value.find_first_of(" \t");
    AtLeastSet set;
    if (blank == std::string_view::npos ||
        !read_number(value.substr(0, blank), MAX_AT_LEAST_KEYWORDS, set.needed))
        return refuse(key, "the count of keywords needed must come first");
    std::string_view list =
        value.substr(std::min(value.find_first_not_of(" \t", blank), value.size()));
    for (std::size_t at = 0; at < list.size();) {
        std::size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) set.keywords.emplace_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    auto count = static_cast<int>(set.keywords.size());
    if (count < MIN_AT_LEAST_KEYWORDS || count > MAX_AT_LEAST_KEYWORDS)
        return refuse(key, "a set holds 2 to 20 keywords");
    if (set.needed < MIN_AT_LEAST_KEYWORDS || set.needed > count)
        return refuse(key, "the count must be from 2 to the number of keywords");
    for (const std::string& k : set.keywords) {
        if (!valid_keyword(k))
            return refuse(key, "a pattern is one or more characters in braces, without braces");
    }
    at_least_sets.push_back(std::move(set));
    return true;
}

// "keyword,keyword,...": keywords cut at commas as in a KEYWORDS line, each exactly as
// typed; every line adds its keywords. They are compared as keywords, never as patterns.
bool add_unless_keywords(std::string_view value) {
    const char* key = "KEYWORDS_UNLESS";
    if (value.size() > static_cast<std::size_t>(MAX_UNLESS_LINE))
        return refuse(key, "longer than 200 characters");
    for (std::size_t at = 0; at < value.size();) {
        std::size_t comma = std::min(value.find(',', at), value.size());
        if (comma > at) {
            std::string_view k = value.substr(at, comma - at);
            if (k.find_first_of("{}") != std::string_view::npos)
                return refuse(key, "its keywords are no patterns and hold no braces");
            if (unless_keywords.size() == static_cast<std::size_t>(MAX_UNLESS_KEYWORDS))
                return refuse(key, "more than 100 such keywords");
            unless_keywords.emplace_back(k);
        }
        at = comma + 1;
    }
    return true;
}

// The keys that extend the keyword test; false, with the reason noted, for a value
// that is none of theirs: a board must never run with another test than it asked for.
bool apply_keyword_setting(const char* key, std::string_view value, bool& known) {
    known = true;
    std::string_view word = word_of(value);
    if (std::strcmp(key, "KEYWORD_SIZE") == 0) {
        if (!read_number(word, MAX_KEYWORD_SIZE, settings.keyword_size))
            return refuse(key, "the size must be a number from 0 to 32768");
    } else if (std::strcmp(key, "KEYWORD_FORM") == 0) {
        if (same_word(word, "BYTES")) {
            settings.keyword_form = KeywordForm::BYTES;
        } else if (same_word(word, "TEXT")) {
            settings.keyword_form = KeywordForm::TEXT;
        } else {
            return refuse(key, "the form must be BYTES or TEXT");
        }
    } else if (std::strcmp(key, "KEYWORD_CASE") == 0) {
        if (same_word(word, "EXACT")) {
            settings.keyword_case = KeywordCase::EXACT;
        } else if (same_word(word, "IGNORE")) {
            settings.keyword_case = KeywordCase::IGNORE;
        } else {
            return refuse(key, "the case must be EXACT or IGNORE");
        }
    } else if (std::strcmp(key, "KEYWORDS_AT_LEAST") == 0) {
        return add_at_least_set(value);
    } else if (std::strcmp(key, "KEYWORDS_UNLESS") == 0) {
        return add_unless_keywords(value);
    } else {
        known = false;
    }
    return true;
}

// Paths and names are texts of the program, in UTF-8: a value that is no UTF-8 was
// written by a DOS editor, in code page 437. Keywords are not decoded: they are compared
// with a file's bytes as they stand.
void apply_setting(const char* key, const char* value) {
    if (std::strcmp(key, "LOG_FILE") == 0) {
        settings.log_file = utf8_text(value);
    } else if (std::strcmp(key, "STORAGE_DIR") == 0) {
        settings.storage_dir = utf8_text(value);
    } else if (std::strcmp(key, "ADS_DB") == 0) {
        settings.ads_db = utf8_text(value);
    } else if (std::strcmp(key, "ALLOW_DB") == 0) {
        settings.allow_db = utf8_text(value);
    } else if (std::strcmp(key, "REPORT_FILE") == 0) {
        settings.report_file = utf8_text(value);
    } else if (std::strcmp(key, "EXCLUDE") == 0) {
        add_exclusions(utf8_text(value));
    } else if (std::strcmp(key, "ARCHIVE_VERIFY") == 0) {
        settings.archive_verify = upper_case(value[0]) == 'Y';
    } else if (std::strcmp(key, "ARCHIVE_COMMENT") == 0) {
        settings.archive_comment = value;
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

// 0, or EXIT_BAD_KEYWORD_SETTING at the first line of the extending keys that is
// refused.
int read_settings_pass(Stream* file) {
    char line[LINE_BUFFER_SIZE];
    char* key = nullptr;
    char* value = nullptr;
    while (stream_read_line(file, line, LINE_BUFFER_SIZE)) {
        if (!split_line(line, key, value)) continue;
        bool known = false;
        if (!apply_keyword_setting(key, value, known)) return EXIT_BAD_KEYWORD_SETTING;
        if (!known) apply_setting(key, value);
    }
    return 0;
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

KeywordConfiguration configured_keywords() {
    return {configured_keyword_sets(), at_least_sets, unless_keywords, settings.keyword_form,
            settings.keyword_case};
}

const RefusedSetting& refused_setting() {
    return refused;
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
    at_least_sets.clear();
    unless_keywords.clear();
    refused = {};

    // The file stays open after an error; the end of the run closes it.
    Stream* file = open_stream(path, "rt", Sharing::DENY_WRITE);
    if (!file) return EXIT_CONFIG_NOT_FOUND;
    // Without its identity the scan could not keep the file from being taken for an ad.
    FileStatus read_file;
    if (platform().file_status(stream_handle(file), read_file) != 0) return EXIT_CONFIG_NOT_FOUND;
    settings.config_file = read_file.id;
    int refusal = read_settings_pass(file);
    // A file that could not be read whole would give a configuration it does not hold.
    if (stream_error(file)) return EXIT_CONFIG_NOT_FOUND;
    if (refusal != 0) return refusal;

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
