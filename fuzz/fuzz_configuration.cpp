// The configuration reader on any file: it returns one of its codes and, when it
// accepts the file, yields settings and keyword sets within their limits.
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
                code == EXIT_NO_MEMORY,
            "a code the reader never gives for a readable file");
    if (code == 0) check_accepted();
    close_all_files();  // an error leaves the file open for the end of the run
    return 0;
}
