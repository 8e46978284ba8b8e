// Generates a scan workload from a fixed seed: a configuration with keyword sets, a
// master ads database, and an upload directory with a realistic mix of file sizes and
// contents, with ads planted in it by fingerprint and by keyword set. The same
// arguments always give the same bytes, on every machine.
//
//   make_workload DIR [--files N] [--records R] [--sets S] [--seed X] [--rare]
//                     [--sizes-of K] [--configured C]
//
// With --rare the keyword sets are those of real ads, each with a board's name, its
// phone number and its sysop among the common words of ads, and the text files use
// those names' words and phone numbers of their own now and then; without it the sets
// are common words and their combinations, which nearly every text file holds some of.
//
// With --sizes-of K the records beyond the first K have only sizes that those K have:
// the upload and the first K records are those of --records K, and a scan reads the
// same files with either database, so that the two compare the cost of the records
// alone and not that of the more files that more recorded sizes have read. With
// --configured C only the first C of the S sets are configured (and only their ads are
// expected): the upload is that of S sets, so that 1 set and 100 compare on the same files.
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

#include "workload.h"

using namespace workload;

namespace {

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
        for (std::size_t i = 0; i < length; ++i)
            name += letters[rnd.next() % (sizeof letters - 1)];
        name += rnd.pick(extensions);
        std::string upper = name;
        for (char& c : upper)
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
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
        for (const auto& k : set)
            all = all && bytes.find(k) != std::string::npos;
        if (all) return true;
    }
    return false;
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>(v >> (8 * i) & 0xFF);
}

struct Options {
    std::string dir;
    long files = 20000;
    long records = 65535;
    int sets = 100;
    long sizes_of = 0;    // 0: every record's size is drawn
    long configured = 0;  // 0: all the sets
    std::uint64_t seed = 19931222;
    bool rare = false;
};

bool parse(int argc, char** argv, Options& o) {
    if (argc < 2) return false;
    o.dir = argv[1];
    for (int i = 2; i < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--rare") {
            o.rare = true;
            --i;
            continue;
        }
        if (i + 1 == argc) return false;
        long value = std::strtol(argv[i + 1], nullptr, 10);
        if (key == "--files") {
            o.files = value;
        } else if (key == "--records") {
            o.records = value;
        } else if (key == "--sets") {
            o.sets = static_cast<int>(value);
        } else if (key == "--configured") {
            o.configured = value;
        } else if (key == "--sizes-of") {
            o.sizes_of = value;
        } else if (key == "--seed") {
            o.seed = static_cast<std::uint64_t>(value);
        } else {
            return false;
        }
    }
    return o.files > 0 && o.records > 0 && o.records <= 65535 && o.sets >= 1 && o.sets <= 100 &&
           o.sizes_of >= 0 && o.sizes_of <= o.records && o.configured >= 0 &&
           o.configured <= o.sets;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: make_workload DIR [--files N] [--records R (<= 65535)] "
                     "[--sets S (1..100)] [--seed X] [--rare] [--sizes-of K (<= R)]\n"
                     "       [--configured C (<= S)]\n");
        return 2;
    }
    Random rnd{o.seed};
    std::string upload = o.dir + "/upload";
    if ((::mkdir(o.dir.c_str(), 0755) != 0 && errno != EEXIST) ||
        (::mkdir(upload.c_str(), 0755) != 0 && errno != EEXIST)) {
        std::perror(o.dir.c_str());
        return 1;
    }

    std::vector<std::vector<std::string>> sets =
        o.rare ? make_rare_sets(rnd, o.sets) : make_sets(rnd, o.sets);
    std::vector<std::vector<std::string>> configured(
        sets.begin(), sets.begin() + (o.configured ? o.configured : o.sets));
    std::string cfg = "; generated benchmark workload\r\nADS_DB ads.db\r\nLOG_FILE nixbill.log\r\n";
    cfg += keyword_lines(configured);

    // About one file in a thousand is an ad of each kind.
    long planted = std::max(1L, o.files / 1000);
    std::set<std::string> taken;
    std::vector<std::uint64_t> keys;
    std::vector<std::string> expected;
    long written = 0;
    for (long i = 0; i < o.files; ++i) {
        std::string name = file_name(rnd, taken);
        std::uint32_t size = upload_size(rnd);
        std::string bytes;
        bool fingerprint_ad = i % (o.files / planted) == 1 && written < planted;
        bool keyword_ad = i % (o.files / planted) == 2;
        bool keyword_planted = keyword_ad;
        if (fingerprint_ad) {
            ++written;
            size = i % 2 ? static_cast<std::uint32_t>(rnd.between(100, SMALL_MAX))
                         : static_cast<std::uint32_t>(rnd.between(SMALL_MAX + 1, CHECKED_MAX));
            bytes = make_text(rnd, size, o.rare);
            keys.push_back(static_cast<std::uint64_t>(crc_of(bytes)) << 32 | size);
        } else if (keyword_planted) {
            // Every keyword of one set, among ordinary words, anywhere in the file.
            size = static_cast<std::uint32_t>(rnd.between(600, SMALL_MAX));
            std::size_t which = rnd.next() % sets.size();
            const auto& set = sets[which];
            keyword_ad = which < configured.size();
            bytes = make_text(rnd, size, o.rare);
            std::size_t slot = size / (set.size() + 1);
            for (std::size_t k = 0; k < set.size(); ++k) {
                bytes.replace(slot * (k + 1) - set[k].size(), set[k].size(), set[k]);
            }
        } else if (size > CHECKED_MAX) {
            bytes = make_binary(rnd, 512);
        } else if (rnd.chance(60)) {
            bytes = make_text(rnd, size, o.rare);
        } else {
            bytes = make_binary(rnd, size);
        }
        if (!write_whole(upload + "/" + name, bytes, size)) {
            std::perror(name.c_str());
            return 1;
        }
        bool by_chance = size <= SMALL_MAX && holds_a_set(bytes, configured);
        if (fingerprint_ad || keyword_ad || by_chance) {
            std::string upper = name;
            for (char& c : upper)
                c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
            expected.push_back(upper);
        }
    }

    // The rest of the database: fingerprints of ads seen elsewhere.
    while (static_cast<long>(keys.size()) < o.records) {
        std::uint32_t crc = static_cast<std::uint32_t>(rnd.next());
        long made = static_cast<long>(keys.size());
        std::uint32_t size = o.sizes_of == 0 || made < o.sizes_of
                                 ? record_size(rnd)
                                 : static_cast<std::uint32_t>(
                                       keys[rnd.next() % static_cast<std::uint64_t>(o.sizes_of)]);
        keys.push_back(static_cast<std::uint64_t>(crc) << 32 | size);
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
    for (const auto& name : expected)
        list += name + "\r\n";
    if (!write_whole(o.dir + "/nixbill.cfg", cfg, 0) || !write_whole(o.dir + "/ads.db", db, 0) ||
        !write_whole(o.dir + "/expected.lst", list, 0)) {
        std::perror(o.dir.c_str());
        return 1;
    }
    std::printf("%s: %ld files, %zu records, %d keyword sets, %zu ads planted\n", o.dir.c_str(),
                o.files, keys.size(), o.sets, expected.size());
    return 0;
}
