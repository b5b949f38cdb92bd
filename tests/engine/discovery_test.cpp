/*
 * Checks how a discovery record becomes an EngineConnection, first from bytes in memory and then
 * from a file on disk. The parsing tests hand literal JSON to parse_discovery and compare either
 * the three strings or the error text with its line and column. The file tests point XDG_DATA_HOME
 * at a temporary folder before reading, so read_discovery_file looks for Vantrel/engine.json there
 * and not among the user's own data. Refusals come back as a failed result whose message is
 * compared word for word or searched for a phrase.
 */
#include "engine/discovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "platform/known_folders.h"
#include "tests/support/test_support.h"

namespace vantrel::engine {
namespace {

using testing::ScopedEnvironment;
using testing::TempFolder;

const EngineConnection expected_record{"http://127.0.0.1:4100", "production", "t0k3n"};

struct ReadableCase {
    const char* name;
    std::string bytes;
    EngineConnection record;
};

// Only the JSON form and the three strings count at this stage, so an empty token or an unfamiliar
// build type still parses. The skipped member `x` may even occur twice, whereas a second `address`
// is refused in the next test.
TEST(ParseDiscovery, ReadsTheThreeMembers) {
    const ReadableCase cases[] = {
        {"plain", R"({"address":"http://127.0.0.1:4100","buildType":"production","token":"t0k3n"})", expected_record},
        {"full record from the engine",
         R"({"address":"http://127.0.0.1:4100","buildType":"production","processId":4242,)"
         R"("protocolVersion":1,"releaseVersion":"0.1.0","token":"t0k3n"})",
         expected_record},
        {"any order, white space and line breaks",
         "\r\n\t {\n  \"token\" : \"t0k3n\",\n  \"buildType\":\"production\" ,\n  "
         "\"address\":\"http://127.0.0.1:4100\"\n}\n \t\r\n",
         expected_record},
        {"other members skipped however nested",
         R"({"x":{"address":1,"token":[{"a":[null,true,false,-1.5e+3]}]},"address":"http://127.0.0.1:4100",)"
         R"("x":"again","buildType":"production","token":"t0k3n","y":[]})",
         expected_record},
        {"escapes decoded",
         R"({"address":"a\/b\u00e9\ud83d\ude00","buildType":"production","token":"t\"k"})",
         {"a/b\xC3\xA9\xF0\x9F\x98\x80", "production", "t\"k"}},
        {"values not judged",
         R"({"address":"not a url/","buildType":"staging","token":""})",
         {"not a url/", "staging", ""}},
    };
    for (const auto& c : cases) {
        auto record = parse_discovery(c.bytes);
        // A fatal assertion, because the next line dereferences the result; it ends the whole test
        // at the first row that fails.
        ASSERT_TRUE(record) << c.name << ": " << record.error();
        EXPECT_EQ(*record, c.record) << c.name;
    }
}

struct InvalidCase {
    const char* name;
    std::string bytes;
    std::string fault;  // what follows "Vantrel Engine discovery is invalid: "
};

// Lines and columns count from 1. A wrong type is reported where the value starts, a repeated
// member at its second name, and a missing member at the closing brace. Input that stops early is
// reported one past its last byte: the 33 bytes of the cut-off row give column 34.
TEST(ParseDiscovery, RefusesInvalidRecordsNamingMemberAndPosition) {
    // In the leading-zero row the 0 at column 6 is already a complete number, so the 1 at column 7
    // stands where a comma or brace is due. The lone surrogate is reported at its backslash,
    // column 13, just after the opening quote.
    const InvalidCase cases[] = {
        {"repeated member", "{\"address\":\"a\",\n\"address\":\"b\",\"buildType\":\"production\",\"token\":\"t\"}",
         "member `address` appears more than once at line 2 column 1"},
        {"missing token", "{\"address\":\"a\",\"buildType\":\"production\"\n}",
         "member `token` is missing at line 2 column 1"},
        {"wrong type", R"({"address":"a","buildType":"production","token":12345678})",
         "member `token` must be a string at line 1 column 49"},
        {"null value", R"({"address":null,"buildType":"production","token":"t"})",
         "member `address` must be a string at line 1 column 12"},
        {"empty file", "", "the file ends where a JSON object was expected at line 1 column 1"},
        {"cut off", R"({"address":"a","buildType":"produ)",
         "the file ends where the end of a string was expected at line 1 column 34"},
        {"byte-order mark", "\xEF\xBB\xBF{\"address\":\"a\",\"buildType\":\"production\",\"token\":\"t\"}",
         "the file starts with a byte-order mark at line 1 column 1"},
        {"trailing text", "{\"address\":\"a\",\"buildType\":\"production\",\"token\":\"t\"}\n x",
         "unexpected text after the record at line 2 column 2"},
        {"second value", R"({"address":"a","buildType":"production","token":"t"}{})",
         "unexpected text after the record at line 1 column 53"},
        {"array instead of object", R"(["a","production","t"])", "expected a JSON object at line 1 column 1"},
        {"trailing comma", R"({"address":"a","buildType":"production","token":"t",})",
         "expected a member name at line 1 column 53"},
        {"bad nested value", R"({"x":[1,],"address":"a","buildType":"production","token":"t"})",
         "expected a value at line 1 column 9"},
        {"lone surrogate", R"({"address":"\ud800","buildType":"production","token":"t"})",
         "lone surrogate in a string at line 1 column 13"},
        {"raw control character", "{\"address\":\"a\tb\",\"buildType\":\"production\",\"token\":\"t\"}",
         "control character in a string at line 1 column 14"},
        {"invalid UTF-8", "{\"address\":\"\xC0\xAF\",\"buildType\":\"production\",\"token\":\"t\"}",
         "a string is not valid UTF-8 at line 1 column 13"},
        {"leading zero", R"({"x":01,"address":"a","buildType":"production","token":"t"})",
         "expected ',' or '}' at line 1 column 7"},
    };
    for (const auto& c : cases) {
        auto record = parse_discovery(c.bytes);
        ASSERT_FALSE(record) << c.name;
        EXPECT_EQ(record.error(), "Vantrel Engine discovery is invalid: " + c.fault) << c.name;
    }
}

TEST(ParseDiscovery, RefusesNestingBeyondTheLimitWithoutCrashing) {
    // The brackets balance and the three members follow them, so depth alone can be the reason for
    // refusal.
    std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') +
                       ",\"address\":\"a\",\"buildType\":\"production\",\"token\":\"t\"}";
    auto record = parse_discovery(deep);
    ASSERT_FALSE(record);
    EXPECT_NE(record.error().find("nested too deeply"), std::string::npos) << record.error();
}

TEST(DiscoveryFile, LivesUnderVantrelInTheAppDataFolderOrTheCurrentFolder) {
    EXPECT_EQ(discovery_file_path(std::filesystem::path("/data")), "/data/Vantrel/engine.json");
    // A failed folder lookup is passed in as a value and does not become an error: the path falls
    // back to the current folder.
    EXPECT_EQ(discovery_file_path(platform::fail("no folder")), "./Vantrel/engine.json");
}

TEST(DiscoveryFile, AppDataAndCacheFoldersFollowTheirXdgVariableThenHome) {
    struct Folder {
        const char* variable;
        platform::Result<std::filesystem::path> (*find)();
        std::string below_home;
    };
    struct Case {
        std::optional<std::string> value;
        // True when the variable's own value must be the answer; otherwise the folder below HOME
        // is expected.
        bool taken;
    };
    ScopedEnvironment home("HOME", "/home/ada");
    const Folder folders[] = {
        {"XDG_DATA_HOME", platform::local_app_data_folder, "/home/ada/.local/share"},
        {"XDG_CACHE_HOME", platform::local_cache_folder, "/home/ada/.cache"},
    };
    // Unset, empty and relative values are all ignored; only an absolute path replaces the
    // default.
    const Case cases[] = {{"/xdg/folder", true}, {std::nullopt, false}, {"", false}, {"relative/folder", false}};
    for (const auto& f : folders) {
        for (const auto& c : cases) {
            ScopedEnvironment xdg(f.variable, c.value);
            auto folder = f.find();
            ASSERT_TRUE(folder) << folder.error();
            // The value is dereferenced only in the row marked as taken, which has one, so the
            // unset row never reaches it.
            EXPECT_EQ(*folder, c.taken ? *c.value : f.below_home) << f.variable << "=" << c.value.value_or("(unset)");
        }
    }
}

// The three stages share one path and depend on their order: nothing there, then a valid file,
// then a folder of the same name.
TEST(DiscoveryFile, ReadsTheCurrentUsersFileAndReportsOneThatCannotBeRead) {
    TempFolder data;
    ScopedEnvironment xdg("XDG_DATA_HOME", data.path().string());
    auto file = data.path() / "Vantrel" / "engine.json";

    auto missing = read_discovery_file();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Could not read " + file.string() + ": No such file or directory");

    testing::write_file(file, R"({"address":"http://127.0.0.1:1","buildType":"development","token":"abc"})");
    auto record = read_discovery_file();
    ASSERT_TRUE(record) << record.error();
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*record, (EngineConnection{"http://127.0.0.1:1", "development", "abc"}));

    std::filesystem::remove(file);
    // Creates just the last level; the Vantrel folder is still there from the file written above.
    std::filesystem::create_directory(file);
    auto folder = read_discovery_file();
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Could not read " + file.string() + ": Is a directory");
}

// Hostile things in the file's place: none may block the reader, exhaust
// memory or throw. A FIFO without a writer would block a plain open for good.
TEST(DiscoveryFile, HostileFilesInItsPlaceAreRefusedPromptly) {
    TempFolder data;
    ScopedEnvironment xdg("XDG_DATA_HOME", data.path().string());
    auto file = data.path() / "Vantrel" / "engine.json";
    // Neither mkfifo nor create_symlink makes missing parent folders, so they must exist before
    // the first case.
    std::filesystem::create_directories(file.parent_path());
    const std::string not_regular = "Could not read " + file.string() + ": not a regular file";
    const std::string too_large = "Vantrel Engine discovery is invalid: the file is larger than " +
                                  std::to_string(discovery_size_limit) + " bytes";
    struct Case {
        const char* name;
        // Returns void because ASSERT_EQ can only be used in a function that does. A failure
        // inside it leaves the lambda, not the test.
        std::function<void()> make;
        std::string expected;
    };
    const Case cases[] = {
        {"FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, not_regular},
        {"symlink to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); }, not_regular},
        {"huge file",
         [&] {
             testing::write_file(file, R"({"address":"a","buildType":"production","token":"t"})");
             // Grows the file to 104857600 bytes (100 MiB). It still begins with a valid record,
             // so the refusal is due to size.
             std::filesystem::resize_file(file, 100u << 20);
         },
         too_large},
    };
    for (const auto& c : cases) {
        // Clears the previous case's entry; on the first pass there is nothing to remove, which is
        // not an error. A symlink is removed itself, not its target.
        std::filesystem::remove(file);
        c.make();
        // Reads on a thread of its own so that a blocked read shows up as a timeout here and does
        // not hang the test.
        auto reading = std::async(std::launch::async, [] { return read_discovery_file(); });
        if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Release a reader stuck on the FIFO so that the test can end.
            ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK));
            // Not fatal on purpose: the future must still be collected below, and its destructor
            // would wait for the thread anyway.
            ADD_FAILURE() << c.name << ": the read did not return";
        }
        auto record = reading.get();
        ASSERT_FALSE(record) << c.name;
        EXPECT_EQ(record.error(), c.expected) << c.name;
    }
}

TEST(DiscoveryFile, AFileUpToTheSizeLimitIsRead) {
    TempFolder data;
    ScopedEnvironment xdg("XDG_DATA_HOME", data.path().string());
    std::string record = R"({"address":"http://127.0.0.1:1","buildType":"production","token":"t"})";
    // Pads with spaces to exactly the limit, which shows that the limit itself is allowed and that
    // trailing white space does not spoil the record.
    record += std::string(discovery_size_limit - record.size(), ' ');
    testing::write_file(data.path() / "Vantrel" / "engine.json", record);
    auto read = read_discovery_file();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->token, "t");
}

}  // namespace
}  // namespace vantrel::engine
