/*
 * Runs the DOS path helpers over literal strings, without touching a file. Splitting, upper-casing
 * and wildcard matching are tested independently, the first and last from tables whose failures
 * print the offending input. No state is shared, so the order of the tests does not matter.
 */
#include <gtest/gtest.h>

#include "platform/dos_path.h"

struct SplitCase {
    const char* path;
    const char* drive;
    const char* directory;
    const char* name;
    const char* extension;
};

TEST(SplitPath, SplitsDriveDirectoryNameAndExtension) {
    const SplitCase cases[] = {
        {"C:\\UPLOADS\\", "C:", "\\UPLOADS\\", "", ""},
        {"C:\\UPLOADS", "C:", "\\", "UPLOADS", ""},
        {"D:", "D:", "", "", ""},
        {"", "", "", "", ""},
        {"C:\\A\\B.TXT", "C:", "\\A\\", "B", ".TXT"},
        {"a/b/c.tar.gz", "", "a/b/", "c.tar", ".gz"},
        {"C:\\UP\\..", "C:", "\\UP\\..", "", ""},
        {".", "", ".", "", ""},
        {"X:NAME.EXT", "X:", "", "NAME", ".EXT"},
        {"\\very\\long\\directory\\name\\that\\is\\far\\longer\\than\\sixty\\five\\characters\\x",
         "",
         "\\very\\long\\directory\\name\\that\\is\\far\\longer\\than\\sixty\\five\\characters\\",
         "x", ""},
    };
    // The extension starts at the last dot, so a/b/c.tar.gz gives c.tar and .gz. A last component
    // of . or .. belongs to the directory and leaves the name empty.
    for (const SplitCase& c : cases) {
        SplitPath parts = split_path(c.path);
        EXPECT_EQ(parts.drive, c.drive) << c.path;
        EXPECT_EQ(parts.directory, c.directory) << c.path;
        EXPECT_EQ(parts.name, c.name) << c.path;
        EXPECT_EQ(parts.extension, c.extension) << c.path;
    }
}

TEST(UpperCase, ChangesOnlyTheLettersAToZ) {
    // The bytes above 0x7F must come back unchanged, whatever letters a code page gives them.
    EXPECT_EQ(upper_case("abc xyz-09_\xE1\xE4"), "ABC XYZ-09_\xE1\xE4");
}

TEST(WildcardMatch, FollowsTheDosRules) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    } const cases[] = {
        {"*.*", "README", true},
        {"*.*", "a.b.c", true},
        {"BBS_AD.*", "BBS_AD", true},
        {"BBS_AD.*", "bbs_ad.001", true},
        {"BBS_AD.*", "BBS_ADX", false},
        {"BBS_AD.*", "XBBS_AD.001", false},
        {"FILE.TXT", "file.txt", true},
        {"FILE.TXT", "file.txt2", false},
        {"?.C", "a.c", true},
        {"?.C", "ab.c", false},
        {"", "x", false},
    };
    // *.* also takes a name without a dot, and BBS_AD.* takes plain BBS_AD; otherwise the whole
    // name must match, so BBS_ADX fails.
    for (const Case& c : cases)
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}
