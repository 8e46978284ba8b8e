/*
 * Goes through the sets in order, marks which keywords of the set occur at some position, and
 * returns at the first set with none left unmarked.
 */
#include "detect/keyword_match_reference.h"

#include <cstring>

#include "detect/keyword_match.h"

bool keyword_occurs(const char* keyword, const std::byte* bytes, std::size_t n, std::size_t i) {
    std::size_t length = std::strlen(keyword);
    // Needs i <= n, or the unsigned n - i wraps. The length test comes first to keep memcmp inside
    // the bytes: with n = 5 and i = 3, a 3-byte keyword fails, as 3 > 2.
    return length <= n - i && std::memcmp(keyword, bytes + i, length) == 0;
}

int match_keyword_sets_plain(std::span<const KeywordSet> sets, std::span<const std::byte> bytes) {
    for (std::size_t set = 0; set < sets.size(); ++set) {
        const char* const* keywords = sets[set].keywords;
        bool found[MAX_SET_KEYWORDS] = {};
        int count = 0;
        // A null pointer ends the list; count must not exceed MAX_SET_KEYWORDS, the size of found.
        while (keywords[count])
            ++count;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            for (int j = 0; j < count; ++j) {
                if (!found[j] && keyword_occurs(keywords[j], bytes.data(), bytes.size(), i))
                    found[j] = true;
            }
        }
        // Starts false for a set without keywords, which the loop below would otherwise leave as
        // complete.
        bool all = count > 0;
        for (int j = 0; j < count; ++j)
            all = all && found[j];
        if (all) return static_cast<int>(set);
    }
    return NO_MATCHING_SET;
}
