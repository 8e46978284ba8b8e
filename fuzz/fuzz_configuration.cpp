// The configuration reader on any file: it returns one of its codes and, when it
// accepts the file, yields settings and keyword sets within their limits; when it
// refuses a line of the keys that extend the keyword test, it names the key.
#include <cstring>
#include <string>

#include "config/configuration.h"
#include "fuzz_support.h"
#include "platform/stream.h"
#include "platform/text_encoding.h"
#include "session/exit_codes.h"

namespace {

std::string config_path;

// A path is kept whole, in UTF-8, and never longer than the line it came from: a code
// page 437 byte takes at most three bytes in UTF-8.
bool path_setting_ok(const std::string& field) {
    return is_utf8(field) && field.size() <= 3 * static_cast<std::size_t>(CONFIG_LINE_MAX);
}

void check_accepted() {
    require(keyword_set_count >= 0 && keyword_set_count <= MAX_KEYWORD_SETS,
            "set count out of range");
    for (int s = 0; s < keyword_set_count; ++s) {
        int count = 0;
        while (keyword_sets[s].keywords[count]) {
            require(keyword_sets[s].keywords[count][0] != '\0', "an empty keyword");
            require(std::strchr(keyword_sets[s].keywords[count], ',') == nullptr,
                    "a comma in a keyword");
            ++count;
            require(count <= MAX_SET_KEYWORDS, "too many keywords in a set");
        }
        require(count >= MIN_SET_KEYWORDS, "too few keywords in a set");
    }
    require(path_setting_ok(settings.log_file) && path_setting_ok(settings.storage_dir) &&
                path_setting_ok(settings.ads_db) && path_setting_ok(settings.allow_db),
            "a path setting past its limit, or no UTF-8");
    for (const std::string& pattern : settings.exclude)
        require(is_utf8(pattern), "an exclusion pattern that is no UTF-8");
    require(settings.crc_disp <= DISPOSE_STORE && settings.keyword_disp <= DISPOSE_STORE,
            "a disposal that is neither store nor delete");
    require(settings.keyword_size >= 0 && settings.keyword_size <= MAX_KEYWORD_SIZE,
            "a keyword size past the check limit");
    require(at_least_sets.size() <= static_cast<std::size_t>(MAX_AT_LEAST_SETS),
            "too many at-least sets");
    for (const AtLeastSet& set : at_least_sets) {
        auto count = static_cast<int>(set.keywords.size());
        require(count >= MIN_AT_LEAST_KEYWORDS && count <= MAX_AT_LEAST_KEYWORDS,
                "an at-least set with a number of keywords out of range");
        require(set.needed >= MIN_AT_LEAST_KEYWORDS && set.needed <= count,
                "an at-least set's count out of range");
        for (const std::string& k : set.keywords)
            require(!k.empty() && k.find(',') == std::string::npos, "an empty keyword or a comma");
    }
    require(unless_keywords.size() <= static_cast<std::size_t>(MAX_UNLESS_KEYWORDS),
            "too many KEYWORDS_UNLESS keywords");
    for (const std::string& k : unless_keywords)
        require(!k.empty() && k.find_first_of(",{}") == std::string::npos,
                "an empty KEYWORDS_UNLESS keyword, a comma or a brace");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_setup();
    config_path = scratch_path("nixbill.cfg");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_bytes(config_path, std::string_view(reinterpret_cast<const char*>(data), size));
    int code = read_configuration(config_path);
    require(code == 0 || code == EXIT_TOO_MANY_KEYWORDS || code == EXIT_TOO_FEW_KEYWORDS ||
                code == EXIT_TOO_MANY_SETS || code == EXIT_SET_LINE_TOO_LONG ||
                code == EXIT_BAD_KEYWORD_SETTING || code == EXIT_NO_MEMORY,
            "a code the reader never gives for a readable file");
    if (code == 0) check_accepted();
    if (code == EXIT_BAD_KEYWORD_SETTING)
        require(!refused_setting().key.empty() && !refused_setting().reason.empty(),
                "a refusal that names no key");
    close_all_files();  // an error leaves the file open for the end of the run
    return 0;
}
