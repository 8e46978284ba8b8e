/*
 * Checks how command line arguments become RunOptions, and when the usage text is wanted instead.
 * Most tests pass a short argument list through read(), which also checks the returned code, and
 * then compare single fields. Fields that are optional are read with a fallback value, so that a
 * missing value fails a comparison instead of throwing. The scan directory test also needs real
 * directories, because the expected result depends on what exists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/options.h"
#include "session/exit_codes.h"
#include "support/temp_dir.h"

namespace {

RunOptions read(const std::vector<std::string>& args, int expected_code = 0) {
    RunOptions options;
    // EXPECT rather than ASSERT: the helper returns a value, which ASSERT does not allow, and the
    // caller's own checks still run after a wrong code.
    EXPECT_EQ(read_options(args, options), expected_code);
    return options;
}

}  // namespace

TEST(Options, UsageIsWantedWithoutArgumentsOrConfigurationOrWithQuestionMarkFirst) {
    RunOptions none;
    // Stands for options whose configuration path was set before any argument was read; that alone
    // turns off the usage text for an empty argument list.
    RunOptions from_environment;
    from_environment.config_path = "X.CFG";
    EXPECT_TRUE(usage_requested({}, none));
    EXPECT_FALSE(usage_requested({}, from_environment));
    const std::vector<std::string> question = {"-?", "-Cx"};
    const std::vector<std::string> slash_question = {"/?"};
    const std::vector<std::string> later = {"-Cx", "-?"};
    const std::vector<std::string> lone = {"?"};
    EXPECT_TRUE(usage_requested(question, none));
    EXPECT_TRUE(usage_requested(slash_question, from_environment));
    EXPECT_FALSE(usage_requested(later, none));
    EXPECT_FALSE(usage_requested(lone, none));
}

TEST(Options, AnySwitchCharacterAndEitherCaseSelectTheOption) {
    // The first character is skipped whatever it is, the second selects the option and the rest is
    // the value: "xcpath" gives "path".
    for (const char* arg : {"-Cpath", "/Cpath", "-cpath", "xcpath"}) {
        EXPECT_EQ(read({arg}).config_path.value_or(""), "path") << arg;
    }
}

TEST(Options, UnrecognisedArgumentsStopTheLoop) {
    // "-?" belongs here too: the question mark is handled by usage_requested, and read_options
    // itself does not know it.
    for (const char* arg : {"-", "?", "", "-X", "-?", "-1"}) {
        RunOptions options;
        EXPECT_EQ(read_options(std::vector<std::string>{"-Ca", arg, "-Cb"}, options),
                  EXIT_UNKNOWN_PARAMETER)
            << '"' << arg << '"';
        EXPECT_EQ(options.config_path.value_or(""), "a") << "arguments after it are not read";
    }
}

// A name is dropped, as DOS drops it; but "." and "..", and a name that is an existing
// directory (looked up the DOS way), are directories, given the separator the value
// already uses, or "/".
TEST(Options, ScanDirectoryIsTheDirectoryTheValueNames) {
    TempDir dir;
    dir.make_dir("up");
    dir.make_dir("up/Sub");
    dir.write("up/file.txt", "");
    const std::string d = dir.path();
    // Traced examples: "C:\NOSUCH" is no directory, so its name goes and "C:\" is left. "\UP\SUB"
    // finds up/Sub despite its case and gets a backslash, while ".." has no separator to copy and
    // gets "/". "D:" stays as it is.
    struct Case {
        std::string arg;
        std::string scan_dir;
    } const cases[] = {
        {"-PC:\\UPLOADS\\", "C:\\UPLOADS\\"},
        {"-PC:\\NOSUCH", "C:\\"},
        {"-PD:", "D:"},
        {"-P", ""},
        {"-Pup/load/file.txt", "up/load/"},
        {"-PC:\\UP\\..", "C:\\UP\\..\\"},
        {"-P..", "../"},
        {"-P.", "./"},
        {"-P" + d + "/up", d + "/up/"},
        {"-P" + d + "\\UP\\SUB", d + "\\UP\\SUB\\"},
        {"-P" + d + "/up/file.txt", d + "/up/"},
        {"-P" + d + "/up/nosuch", d + "/up/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read({c.arg}).scan_dir, c.scan_dir) << c.arg;
}

TEST(Options, TheLastOfRepeatedOptionsCounts) {
    // "/ab.zip" is option a with the value "b.zip", so it replaces "a.zip" although switch and
    // case differ.
    RunOptions o = read({"-Ca", "-Cb", "-La", "-Lb", "-Pa\\", "-Pb\\", "-Aa.zip", "/ab.zip"});
    EXPECT_EQ(o.config_path.value_or(""), "b");
    EXPECT_EQ(o.list_path, "b");
    EXPECT_EQ(o.scan_dir, "b\\");
    EXPECT_EQ(o.archive_path.value_or(""), "b.zip");
    EXPECT_FALSE(read({"-Ca"}).archive_path.has_value());
}

TEST(Options, AddAndMergeShareTheOperandAndTheLastDecides) {
    RunOptions merge = read({"-Fad.txt", "-Mother.db"});
    // The fallback "-" differs from an empty operand, so a missing one cannot pass for an empty
    // one.
    EXPECT_EQ(merge.operand_path.value_or("-"), "other.db");
    EXPECT_FALSE(merge.add_mode);
    RunOptions add = read({"-Mother.db", "-Fad.txt"});
    EXPECT_EQ(add.operand_path.value_or("-"), "ad.txt");
    EXPECT_TRUE(add.add_mode);
    RunOptions empty = read({"-F"});
    // ASSERT ends the test here, because the next line dereferences the optional.
    ASSERT_TRUE(empty.operand_path.has_value());
    EXPECT_EQ(*empty.operand_path, "");
    EXPECT_FALSE(read({"-Ca"}).operand_path.has_value());
}

TEST(Options, EmptyValuesAreKept) {
    RunOptions o = read({"-C", "-L"});
    // An option given without a value must stay apart from one not given at all, so the optional
    // holds an empty string.
    ASSERT_TRUE(o.config_path.has_value());
    EXPECT_EQ(*o.config_path, "");
    EXPECT_EQ(o.list_path, "");
}
