// The pieces of a generated workload that the whole-process benchmark and the
// micro-benchmarks share: a random source that gives the same sequence everywhere, the
// words of BBS ads and of ordinary upload descriptions, keyword sets built from them,
// and file contents.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace workload {

inline constexpr std::uint32_t SMALL_MAX = 3072;     // gets the keyword test
inline constexpr std::uint32_t CHECKED_MAX = 32768;  // gets the fingerprint
inline constexpr std::uint32_t LARGE_MAX = 1 << 20;
inline constexpr int KEYWORDS_PER_SET = 10;
inline constexpr std::size_t SET_LINE_MAX = 128;

// splitmix64: tiny, and the same sequence everywhere (unlike the distributions of the
// standard library).
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi].
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) {
        return lo + next() % (hi - lo + 1);
    }
    bool chance(int percent) { return next() % 100 < static_cast<std::uint64_t>(percent); }
    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v[next() % v.size()];
    }
};

inline const std::vector<std::string> AD_WORDS = {
    "BBS",        "SysOp",       "Sysop:",     "Node",         "Nodes",        "baud",
    "Call",       "Caller",      "Bulletin",   "Board",        "modem",        "modems",
    "online",     "megs",        "gigs",       "hours",        "24 hrs",       "Dial",
    "Dial-up",    "download",    "downloaded", "upload",       "uploads",      "lines",
    "ratio",      "ratios",      "New users",  "users",        "conference",   "conferences",
    "FidoNet",    "Fido",        "Echomail",   "Netmail",      "v.32bis",      "v.34",
    "14.4k",      "28.8k",       "USR",        "HST",          "ANSI",         "RIP",
    "Doors",      "door games",  "LORD",       "TradeWars",    "CD-ROM",       "CD-ROMs",
    "Welcome",    "Member",      "members",    "Access",       "access",       "Validated",
    "validation", "Free",        "FREE",       "Phone",        "phone:",       "Voice",
    "Running",    "PCBoard",     "Wildcat!",   "RemoteAccess", "Maximus",      "Telegard",
    "Renegade",   "Opus",        "WWIV",       "Searchlight",  "file areas",   "files",
    "Files",      "shareware",   "Shareware",  "Internet",     "E-mail",       "QWK",
    "offline",    "readers",     "mail",       "chat",         "multi-line",   "since 19",
    "open 24",    "hours a day", "7 days",     "no fees",      "subscription", "support",
    "(",          ")",           "-",          "1-800",        "Node 1",       "Node 2",
    "Call now",   "call us",
};

inline const std::vector<std::string> PLAIN_WORDS = {
    "the",     "a",        "of",       "and",      "to",      "in",      "is",       "for",
    "this",    "that",     "with",     "program",  "version", "release", "game",     "utility",
    "archive", "install",  "setup",    "readme",   "please",  "thanks",  "copy",     "disk",
    "memory",  "DOS",      "Windows",  "OS/2",     "new",     "fixed",   "bug",      "bugs",
    "feature", "support",  "author",   "public",   "domain",  "license", "register", "price",
    "manual",  "level",    "levels",   "graphics", "sound",   "card",    "VGA",      "EGA",
    "mouse",   "keyboard", "joystick", "printer",  "drive",   "hard",    "floppy",   "KB",
    "MB",      "bytes",    "runs",     "requires", "works",   "on",      "all",      "systems",
};

inline std::string keyword_for_set(Random& rnd) {
    std::string k = rnd.pick(AD_WORDS);
    // Variations give shared prefixes, keywords inside keywords and overlaps.
    switch (rnd.next() % 6) {
        case 0:
            k += " " + rnd.pick(AD_WORDS);
            break;
        case 1:
            k += std::to_string(rnd.between(0, 99));
            break;
        case 2:
            k = " " + k;
            break;
        default:
            break;
    }
    if (k.size() > 11) k.resize(11);
    return k;
}

inline std::vector<std::vector<std::string>> make_sets(Random& rnd, int count) {
    std::vector<std::vector<std::string>> sets;
    for (int s = 0; s < count; ++s) {
        std::vector<std::string> set;
        std::size_t line = 0;
        while (static_cast<int>(set.size()) < KEYWORDS_PER_SET) {
            std::string k = keyword_for_set(rnd);
            if (k.find(',') != std::string::npos) continue;
            // The configuration reader skips the blanks before a set's first keyword.
            if (set.empty() && k.front() == ' ') k.erase(0, 1);
            if (line + k.size() + (set.empty() ? 0 : 1) > SET_LINE_MAX) continue;
            line += k.size() + (set.empty() ? 0 : 1);
            set.push_back(k);
        }
        sets.push_back(set);
    }
    return sets;
}

// What real ads hold beside the common words: a board's name, its phone number and its
// sysop's name. Readmes use the same words now and then, and phone numbers of their own.
inline const std::vector<std::string> BOARD_FIRST = {
    "Dragon's", "Neon",     "Silver", "Midnight", "Crystal", "Iron",    "Black",   "Golden",
    "Electric", "Frozen",   "Hidden", "Lost",     "Purple",  "Rusty",   "Shadow",  "Thunder",
    "Velvet",   "Wizard's", "Cosmic", "Digital",  "Emerald", "Phantom", "Quantum", "Starlight"};
inline const std::vector<std::string> BOARD_SECOND = {
    "Lair",   "City",  "Tower",  "Harbor", "Castle", "Realm",  "Outpost", "Station",
    "Nexus",  "Haven", "Vault",  "Grid",   "Forge",  "Tavern", "Arcade",  "Matrix",
    "Palace", "Zone",  "Empire", "Island", "Keep",   "Port",   "Dungeon", "Junction"};
inline const std::vector<std::string> SYSOP_FIRST = {"Fred", "Dave", "Lisa",  "Mike", "Anne",
                                                     "Carl", "Judy", "Steve", "Tom",  "Rita"};
inline const std::vector<std::string> SYSOP_LAST = {"Smith",  "Kowalski", "Nguyen", "Baker",
                                                    "Miller", "Jensen",   "Olsen",  "Garcia"};

// "(713) 555-0147", "713-555-0147" or "+1 713 555 0147": a pattern's '#' become digits.
inline std::string phone_number(Random& rnd) {
    static const char* const patterns[] = {"(###) ###-####", "###-###-####", "+1 ### ### ####"};
    std::string number = patterns[rnd.next() % 3];
    for (char& c : number) {
        if (c == '#') c = static_cast<char>('0' + rnd.next() % 10);
    }
    return number;
}

// Sets as real ads give them: a board's name, its phone number and its sysop, among
// common words of ads.
inline std::vector<std::vector<std::string>> make_rare_sets(Random& rnd, int count) {
    std::vector<std::vector<std::string>> sets;
    for (int s = 0; s < count; ++s) {
        std::vector<std::string> set = {rnd.pick(BOARD_FIRST) + " " + rnd.pick(BOARD_SECOND),
                                        phone_number(rnd),
                                        rnd.pick(SYSOP_FIRST) + " " + rnd.pick(SYSOP_LAST)};
        std::size_t line = set[0].size() + set[1].size() + set[2].size() + 2;
        while (static_cast<int>(set.size()) < KEYWORDS_PER_SET) {
            std::string k = rnd.pick(AD_WORDS);
            if (std::find(set.begin(), set.end(), k) != set.end()) continue;
            if (line + k.size() + 1 > SET_LINE_MAX) break;
            line += k.size() + 1;
            set.push_back(k);
        }
        sets.push_back(set);
    }
    return sets;
}

// Text as an upload's description or a readme holds it: mostly ordinary words, some of
// the words that ads use, lines ended by CR LF. With `board_words`, also the words of
// board and sysop names, and a phone number now and then.
inline std::string make_text(Random& rnd, std::size_t size, bool board_words = false) {
    std::string text;
    std::size_t column = 0;
    while (text.size() < size) {
        std::string w = rnd.chance(15) ? rnd.pick(AD_WORDS) : rnd.pick(PLAIN_WORDS);
        if (board_words && rnd.chance(4)) {
            int kind = static_cast<int>(rnd.next() % 5);
            w = kind == 0   ? rnd.pick(BOARD_FIRST)
                : kind == 1 ? rnd.pick(BOARD_SECOND)
                : kind == 2 ? rnd.pick(SYSOP_FIRST)
                : kind == 3 ? rnd.pick(SYSOP_LAST)
                            : phone_number(rnd);
        }
        text += w;
        column += w.size();
        if (column > 64) {
            text += "\r\n";
            column = 0;
        } else {
            text += ' ';
            ++column;
        }
    }
    text.resize(size);
    return text;
}

inline std::string make_binary(Random& rnd, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t v = rnd.next();
        std::memcpy(&bytes[i], &v, std::min<std::size_t>(8, size - i));
    }
    if (size >= 4) std::memcpy(&bytes[0], "PK\x03\x04", 4);  // looks like a ZIP archive
    return bytes;
}

// A configuration line for each set, in order.
inline std::string keyword_lines(const std::vector<std::vector<std::string>>& sets) {
    std::string cfg;
    for (const auto& set : sets) {
        std::string line;
        for (const auto& k : set)
            line += (line.empty() ? "" : ",") + k;
        cfg += "KEYWORDS " + line + "\r\n";
    }
    return cfg;
}

}  // namespace workload
