// Generates a scan workload from a fixed seed: a configuration with keyword sets, a
// master ads database, and an upload directory with a realistic mix of file sizes and
// contents, with ads planted in it by fingerprint and by keyword set. The same
// arguments always give the same bytes, on every machine.
//
//   make_workload DIR [--files N] [--records R] [--sets S] [--seed X]
//
// DIR receives nixbill.cfg, ads.db, upload/ and expected.lst (the names the scan must
// list, in scan order, as the list file holds them).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t SMALL_MAX = 3072;     // gets the keyword test
constexpr std::uint32_t CHECKED_MAX = 32768;  // gets the fingerprint
constexpr std::uint32_t LARGE_MAX = 1 << 20;
constexpr int KEYWORDS_PER_SET = 10;
constexpr std::size_t SET_LINE_MAX = 128;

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
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }
    bool chance(int percent) { return next() % 100 < static_cast<std::uint64_t>(percent); }
    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v[next() % v.size()];
    }
};

const std::vector<std::string> AD_WORDS = {
    "BBS",       "SysOp",     "Sysop:",    "Node",      "Nodes",      "baud",     "Call",
    "Caller",    "Bulletin",  "Board",     "modem",     "modems",     "online",   "megs",
    "gigs",      "hours",     "24 hrs",    "Dial",      "Dial-up",    "download", "downloaded",
    "upload",    "uploads",   "lines",     "ratio",     "ratios",     "New users", "users",
    "conference", "conferences", "FidoNet", "Fido",     "Echomail",   "Netmail",  "v.32bis",
    "v.34",      "14.4k",     "28.8k",     "USR",       "HST",        "ANSI",     "RIP",
    "Doors",     "door games", "LORD",     "TradeWars", "CD-ROM",     "CD-ROMs",  "Welcome",
    "Member",    "members",   "Access",    "access",    "Validated",  "validation", "Free",
    "FREE",      "Phone",     "phone:",    "Voice",     "Running",    "PCBoard",  "Wildcat!",
    "RemoteAccess", "Maximus", "Telegard", "Renegade",  "Opus",       "WWIV",     "Searchlight",
    "file areas", "files",    "Files",     "shareware", "Shareware",  "Internet", "E-mail",
    "QWK",       "offline",   "readers",   "mail",      "chat",       "multi-line", "since 19",
    "open 24",   "hours a day", "7 days",  "no fees",   "subscription", "support", "(",
    ")",         "-",         "1-800",     "Node 1",    "Node 2",     "Call now", "call us",
};

const std::vector<std::string> PLAIN_WORDS = {
    "the",     "a",       "of",      "and",     "to",      "in",      "is",      "for",
    "this",    "that",    "with",    "program", "version", "release", "game",    "utility",
    "archive", "install", "setup",   "readme",  "please",  "thanks",  "copy",    "disk",
    "memory",  "DOS",     "Windows", "OS/2",    "new",     "fixed",   "bug",     "bugs",
    "feature", "support", "author",  "public",  "domain",  "license", "register", "price",
    "manual",  "level",   "levels",  "graphics", "sound",  "card",    "VGA",     "EGA",
    "mouse",   "keyboard", "joystick", "printer", "drive", "hard",    "floppy",  "KB",
    "MB",      "bytes",   "runs",    "requires", "works",  "on",      "all",     "systems",
};

std::string keyword_for_set(Random& rnd) {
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

std::vector<std::vector<std::string>> make_sets(Random& rnd, int count) {
    std::vector<std::vector<std::string>> sets;
    for (int s = 0; s < count; ++s) {
        std::vector<std::string> set;
        std::size_t line = 0;
        while (static_cast<int>(set.size()) < KEYWORDS_PER_SET) {
            std::string k = keyword_for_set(rnd);
            if (k.find(',') != std::string::npos) continue;
            if (line + k.size() + (set.empty() ? 0 : 1) > SET_LINE_MAX) continue;
            line += k.size() + (set.empty() ? 0 : 1);
            set.push_back(k);
        }
        sets.push_back(set);
    }
    return sets;
}

// Text as an upload's description or a readme holds it: mostly ordinary words, some of
// the words that ads use, lines ended by CR LF.
std::string make_text(Random& rnd, std::size_t size) {
    std::string text;
    std::size_t column = 0;
    while (text.size() < size) {
        const std::string& w = rnd.chance(15) ? rnd.pick(AD_WORDS) : rnd.pick(PLAIN_WORDS);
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

std::string make_binary(Random& rnd, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t v = rnd.next();
        std::memcpy(&bytes[i], &v, std::min<std::size_t>(8, size - i));
    }
    if (size >= 4) std::memcpy(&bytes[0], "PK\x03\x04", 4);  // looks like a ZIP archive
    return bytes;
}

// The size mix of an upload directory: most files small, a share of middle size, some
// large ones that no scan reads.
std::uint32_t upload_size(Random& rnd) {
    int kind = static_cast<int>(rnd.next() % 100);
    if (kind < 70) return static_cast<std::uint32_t>(rnd.between(100, SMALL_MAX));
    if (kind < 95) return static_cast<std::uint32_t>(rnd.between(SMALL_MAX + 1, CHECKED_MAX));
    return static_cast<std::uint32_t>(rnd.between(CHECKED_MAX + 1, LARGE_MAX));
}

// Known ads are small files, like the ones that are planted.
std::uint32_t record_size(Random& rnd) {
    if (rnd.chance(70)) return static_cast<std::uint32_t>(rnd.between(100, SMALL_MAX));
    return static_cast<std::uint32_t>(rnd.between(SMALL_MAX + 1, CHECKED_MAX));
}

std::string file_name(Random& rnd, std::set<std::string>& taken) {
    static const std::vector<std::string> extensions = {".zip", ".ZIP", ".txt", ".arj", ".exe",
                                                        ".nfo", ".diz", ".lzh", ".doc", ""};
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    for (;;) {
        std::size_t length = rnd.between(3, 8);
        std::string name;
        for (std::size_t i = 0; i < length; ++i) name += letters[rnd.next() % (sizeof letters - 1)];
        name += rnd.pick(extensions);
        std::string upper = name;
        for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        if (taken.insert(upper).second) return name;
    }
}

bool write_whole(const std::string& path, const std::string& bytes, std::uint32_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // Large files are never read by a scan: they are left sparse.
    if (ok && size > bytes.size()) ok = ::ftruncate(fd, size) == 0;
    return ::close(fd) == 0 && ok;
}

std::uint32_t crc_of(const std::string& bytes) {
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The plain test: ordinary text can hold a whole set by chance, and such a file is an
// ad too.
bool holds_a_set(const std::string& bytes, const std::vector<std::vector<std::string>>& sets) {
    for (const auto& set : sets) {
        bool all = true;
        for (const auto& k : set) all = all && bytes.find(k) != std::string::npos;
        if (all) return true;
    }
    return false;
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

struct Options {
    std::string dir;
    long files = 20000;
    long records = 65535;
    int sets = 100;
    std::uint64_t seed = 19931222;
};

bool parse(int argc, char** argv, Options& o) {
    if (argc < 2) return false;
    o.dir = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        long value = std::strtol(argv[i + 1], nullptr, 10);
        if (key == "--files") {
            o.files = value;
        } else if (key == "--records") {
            o.records = value;
        } else if (key == "--sets") {
            o.sets = static_cast<int>(value);
        } else if (key == "--seed") {
            o.seed = static_cast<std::uint64_t>(value);
        } else {
            return false;
        }
    }
    return o.files > 0 && o.records > 0 && o.records <= 65535 && o.sets >= 1 && o.sets <= 100;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: make_workload DIR [--files N] [--records R (<= 65535)] "
                     "[--sets S (1..100)] [--seed X]\n");
        return 2;
    }
    Random rnd{o.seed};
    std::string upload = o.dir + "/upload";
    if ((::mkdir(o.dir.c_str(), 0755) != 0 && errno != EEXIST) ||
        (::mkdir(upload.c_str(), 0755) != 0 && errno != EEXIST)) {
        std::perror(o.dir.c_str());
        return 1;
    }

    std::vector<std::vector<std::string>> sets = make_sets(rnd, o.sets);
    std::string cfg = "; generated benchmark workload\r\nADS_DB ads.db\r\nLOG_FILE nixbill.log\r\n";
    for (const auto& set : sets) {
        std::string line;
        for (const auto& k : set) line += (line.empty() ? "" : ",") + k;
        cfg += "KEYWORDS " + line + "\r\n";
    }

    // About one file in a thousand is an ad of each kind.
    long planted = std::max(1L, o.files / 1000);
    std::set<std::string> taken;
    std::vector<std::pair<std::string, std::uint32_t>> records;  // planted: (name, crc)
    std::vector<std::uint64_t> keys;
    std::vector<std::string> expected;
    long written = 0;
    for (long i = 0; i < o.files; ++i) {
        std::string name = file_name(rnd, taken);
        std::uint32_t size = upload_size(rnd);
        std::string bytes;
        bool fingerprint_ad = i % (o.files / planted) == 1 && written < planted;
        bool keyword_ad = i % (o.files / planted) == 2;
        if (fingerprint_ad) {
            ++written;
            size = i % 2 ? static_cast<std::uint32_t>(rnd.between(100, SMALL_MAX))
                         : static_cast<std::uint32_t>(rnd.between(SMALL_MAX + 1, CHECKED_MAX));
            bytes = make_text(rnd, size);
            keys.push_back(static_cast<std::uint64_t>(crc_of(bytes)) << 32 | size);
        } else if (keyword_ad) {
            // Every keyword of one set, among ordinary words, anywhere in the file.
            size = static_cast<std::uint32_t>(rnd.between(600, SMALL_MAX));
            const auto& set = sets[rnd.next() % sets.size()];
            bytes = make_text(rnd, size);
            std::size_t slot = size / (set.size() + 1);
            for (std::size_t k = 0; k < set.size(); ++k) {
                bytes.replace(slot * (k + 1) - set[k].size(), set[k].size(), set[k]);
            }
        } else if (size > CHECKED_MAX) {
            bytes = make_binary(rnd, 512);
        } else if (rnd.chance(60)) {
            bytes = make_text(rnd, size);
        } else {
            bytes = make_binary(rnd, size);
        }
        if (!write_whole(upload + "/" + name, bytes, size)) {
            std::perror(name.c_str());
            return 1;
        }
        bool by_chance = size <= SMALL_MAX && holds_a_set(bytes, sets);
        if (fingerprint_ad || keyword_ad || by_chance) {
            std::string upper = name;
            for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
            expected.push_back(upper);
        }
    }

    // The rest of the database: fingerprints of ads seen elsewhere.
    while (static_cast<long>(keys.size()) < o.records) {
        std::uint32_t crc = static_cast<std::uint32_t>(rnd.next());
        keys.push_back(static_cast<std::uint64_t>(crc) << 32 | record_size(rnd));
        if (static_cast<long>(keys.size()) == o.records) {
            std::sort(keys.begin(), keys.end());
            keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        }
    }
    std::string db = "AD01";
    db += static_cast<char>(keys.size() & 0xFF);
    db += static_cast<char>(keys.size() >> 8 & 0xFF);
    for (std::uint64_t key : keys) {
        put_u32(db, static_cast<std::uint32_t>(key >> 32));
        put_u32(db, static_cast<std::uint32_t>(key));
    }

    std::sort(expected.begin(), expected.end());
    std::string list;
    for (const auto& name : expected) list += name + "\r\n";
    if (!write_whole(o.dir + "/nixbill.cfg", cfg, 0) || !write_whole(o.dir + "/ads.db", db, 0) ||
        !write_whole(o.dir + "/expected.lst", list, 0)) {
        std::perror(o.dir.c_str());
        return 1;
    }
    std::printf("%s: %ld files, %zu records, %d keyword sets, %zu ads planted\n", o.dir.c_str(),
                o.files, keys.size(), o.sets, expected.size());
    return 0;
}
