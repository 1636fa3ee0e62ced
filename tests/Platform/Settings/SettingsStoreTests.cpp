#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Settings/FileSettingsStore.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::platform {
namespace {

namespace fs = std::filesystem;
using Dictionary = SettingValue::Dictionary;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> folderNames(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

std::shared_ptr<FileSettingsStore> openStore(const fs::path& path) {
    auto opened = FileSettingsStore::open(path);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().description());
    if (!opened) return nullptr;
    EXPECT_FALSE(opened->setAside.has_value()) << opened->setAside->reason;
    return opened->store;
}

class FileSettingsStoreTest : public ::testing::Test {
  protected:
    testing::TemporaryDirectory temp;
    fs::path folder = temp.path() / "config" / "duvela";
    fs::path path = folder / "settings.json";
};

TEST_F(FileSettingsStoreTest, EveryKindReadsBackAfterReopeningAndBytesStayBytes) {
    const Bytes list{'[', ']', 0x00, 0xFF};
    const Dictionary nicknames{{"A", "ア"}, {"B", SettingValue(Bytes{})}};
    {
        auto store = openStore(path);
        ASSERT_TRUE(store);
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_FALSE(fs::exists(path));  // nothing is written before the first change
        ASSERT_TRUE(store->set("pairedDevices", list));
        ASSERT_TRUE(store->set("text", "[]"));
        ASSERT_TRUE(store->set("pairingFormat", 2));
        ASSERT_TRUE(store->set("huge", std::numeric_limits<std::int64_t>::min()));
        ASSERT_TRUE(store->set("real", 2.0));
        ASSERT_TRUE(store->set("flag", true));
        ASSERT_TRUE(store->set("removedDevices", SettingValue::strings({"x", "y"})));
        ASSERT_TRUE(store->set("deviceNicknames", nicknames));
        ASSERT_TRUE(store->set("gone", 1));
        ASSERT_TRUE(store->remove("gone"));
        EXPECT_EQ(modeOf(path), 0600u);
    }
    auto store = openStore(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->data("pairedDevices"), list);
    EXPECT_EQ(store->string("pairedDevices"), std::nullopt);
    EXPECT_EQ(store->string("text"), "[]");
    EXPECT_EQ(store->data("text"), std::nullopt);
    EXPECT_EQ(store->integer("pairingFormat"), 2);
    EXPECT_EQ(store->integer("huge"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(store->integer("real"), std::nullopt);  // 2.0 stays a double
    ASSERT_TRUE(store->value("real") && store->value("real")->asReal());
    EXPECT_EQ(*store->value("real")->asReal(), 2.0);
    EXPECT_EQ(store->boolean("flag"), true);
    EXPECT_EQ(store->strings("removedDevices"), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(store->strings("deviceNicknames"), std::nullopt);
    EXPECT_EQ(store->value("deviceNicknames"), SettingValue(nicknames));
    EXPECT_EQ(store->value("gone"), std::nullopt);
    EXPECT_EQ(folderNames(folder), std::set<std::string>{"settings.json"});
}

TEST_F(FileSettingsStoreTest, UnreadableFileIsSetAsideUnchangedAndReported) {
    const std::vector<std::string> unreadable = {
        "",
        "{\"format\":1,\"values\":{",
        "[]",
        "{\"values\":{}}",
        "{\"format\":2,\"values\":{}}",
        "{\"format\":1,\"values\":[]}",
        "{\"format\":1,\"values\":{\"a\":{\"string\":1}}}",
        "{\"format\":1,\"values\":{\"a\":{\"data\":\"QR==\"}}}",  // stray bits
        "{\"format\":1,\"values\":{\"a\":{\"data\":\"QQ=\"}}}",
        "{\"format\":1,\"values\":{\"a\":{\"data\":\"W10\"}}}",
        "{\"format\":1,\"values\":{\"a\":{\"integer\":1.5}}}",
        "{\"format\":1,\"values\":{\"a\":{\"integer\":9223372036854775808}}}",
        "{\"format\":1,\"values\":{\"a\":{\"string\":\"x\",\"data\":\"\"}}}",
        "{\"format\":1,\"values\":{\"a\":{\"date\":0}}}",
        "{\"format\":1,\"values\":{\"a\":{\"array\":[{\"bool\":1}]}}}",
        "{\"format\":1,\"values\":{\"a\":{\"dictionary\":{\"k\":\"v\"}}}}",
        "{\"format\":1,\"values\":{\"a\":{\"string\":\"\xff\"}}}",
    };
    for (const auto& text : unreadable) {
        SCOPED_TRACE(text);
        fs::remove_all(folder);
        fs::create_directories(folder);
        writeText(path, text);
        auto opened = FileSettingsStore::open(path);
        ASSERT_TRUE(opened.has_value());
        ASSERT_TRUE(opened->setAside.has_value());
        EXPECT_FALSE(opened->setAside->reason.empty());
        const fs::path aside = opened->setAside->movedTo;
        EXPECT_EQ(aside.parent_path(), folder);
        EXPECT_TRUE(aside.filename().string().starts_with("settings.json.unreadable-"));
        EXPECT_EQ(readText(aside), text);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(opened->store->value("a"), std::nullopt);

        // Writing afterwards makes a new file and leaves the set-aside one alone.
        ASSERT_TRUE(opened->store->set("a", "new"));
        EXPECT_EQ(readText(aside), text);
        EXPECT_EQ(openStore(path)->string("a"), "new");
    }

    // Two unreadable files within one second do not overwrite each other.
    writeText(path, "first");
    auto first = FileSettingsStore::open(path);
    writeText(path, "second");
    auto second = FileSettingsStore::open(path);
    ASSERT_TRUE(first && first->setAside && second && second->setAside);
    EXPECT_NE(first->setAside->movedTo, second->setAside->movedTo);
    EXPECT_EQ(readText(first->setAside->movedTo), "first");
    EXPECT_EQ(readText(second->setAside->movedTo), "second");
}

TEST_F(FileSettingsStoreTest, FileThatCannotBeReadIsAnErrorAndStaysInPlace) {
    fs::create_directories(path);  // reading a folder fails, as a file without permission would
    auto opened = FileSettingsStore::open(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, EISDIR);
    EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(FileSettingsStoreTest, FailedWriteKeepsTheValueAndTheNextWriteCarriesIt) {
    auto store = openStore(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set("a", 1));
    fs::remove(path);
    fs::create_directories(path / "blocker");  // the rename over it fails
    auto failed = store->set("list", Bytes{1, 2, 3});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().path, path);
    EXPECT_EQ(store->data("list"), (Bytes{1, 2, 3}));
    // Setting the same value again still writes, since the file lags behind.
    EXPECT_FALSE(store->set("list", Bytes{1, 2, 3}).has_value());
    fs::remove_all(path);

    ASSERT_TRUE(store->set("list", Bytes{1, 2, 3}));
    auto reopened = openStore(path);
    EXPECT_EQ(reopened->data("list"), (Bytes{1, 2, 3}));
    EXPECT_EQ(reopened->integer("a"), 1);
    EXPECT_EQ(folderNames(folder), std::set<std::string>{"settings.json"});  // no temporary left
}

TEST(SettingsStoreTest, ValuesThatCannotBeStoredAreRefusedAndChangeNothing) {
    testing::TemporaryDirectory temp;
    auto file = openStore(temp.path() / "settings.json");
    ASSERT_TRUE(file);
    MemorySettingsStore memory;
    const std::vector<std::pair<std::string, SettingValue>> refused = {
        {"", 1},
        {"nan", std::nan("")},
        {"inf", SettingValue::Array{std::numeric_limits<double>::infinity()}},
        {"text", std::string("\xC0\x80")},
        {"surrogate", std::string("\xED\xA0\x80")},
        {"key", Dictionary{{std::string("\xFF"), 1}}},
        {std::string("\xFF"), 1},
    };
    for (SettingsStore* store :
         {static_cast<SettingsStore*>(file.get()), static_cast<SettingsStore*>(&memory)}) {
        for (const auto& [key, value] : refused) {
            SCOPED_TRACE(key);
            auto result = store->set(key, value);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().code, EINVAL);
            EXPECT_EQ(store->value(key), std::nullopt);
        }
    }
    EXPECT_FALSE(fs::exists(temp.path() / "settings.json"));
}

TEST(SettingsStoreTest, MemoryStoreFailsWritesOnRequestButKeepsValues) {
    MemorySettingsStore store;
    store.setFailing(true);
    EXPECT_FALSE(store.set("a", "x").has_value());
    EXPECT_EQ(store.string("a"), "x");
    EXPECT_FALSE(store.remove("a").has_value());
    EXPECT_EQ(store.value("a"), std::nullopt);
    EXPECT_TRUE(store.remove("a").has_value());  // nothing to remove, nothing written
}

TEST(SettingsStoreTest, DefaultPathFollowsXDGConfigHome) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> previous =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(FileSettingsStore::defaultPath(), fs::path("/cfg/duvela/settings.json"));
    setenv("XDG_CONFIG_HOME", "relative", 1);
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(FileSettingsStore::defaultPath(), fs::path(home) / ".config/duvela/settings.json");
    if (previous)
        setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

// One generation of what the writer stores: a byte list whose size and content tell the
// generation, so a torn or mixed write could not pass for a whole one.
Bytes generationBytes(std::int64_t generation) {
    Bytes bytes(static_cast<std::size_t>(20'000 + (generation % 7) * 30'000));
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] =
            static_cast<std::uint8_t>((generation * 31 + static_cast<std::int64_t>(i)) & 0xFF);
    return bytes;
}

// A child process writes generation after generation and reports each completed write on a pipe;
// it is killed at a random moment. Whatever the moment, the file then holds one whole generation,
// at least the last one reported complete, and reopening leaves no temporary file behind.
TEST_F(FileSettingsStoreTest, KillingAWriterAtRandomMomentsNeverLosesTheFile) {
    std::mt19937 random(std::random_device{}());
    std::int64_t acknowledged = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            auto opened = FileSettingsStore::open(path);
            if (!opened || opened->setAside) _exit(2);
            auto store = opened->store;
            std::int64_t generation = store->integer("generation").value_or(0);
            for (int i = 0; i < 100'000; ++i) {
                ++generation;
                if (!store->set("list", generationBytes(generation))) _exit(3);
                if (!store->set("generation", generation)) _exit(3);
                if (::write(fds[1], &generation, sizeof generation) != sizeof generation) _exit(4);
            }
            _exit(0);
        }
        ::close(fds[1]);
        // Wait for the first completed generation of this round, then kill at a random point.
        std::int64_t reported = 0;
        ASSERT_EQ(::read(fds[0], &reported, sizeof reported),
                  static_cast<ssize_t>(sizeof reported));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
        for (std::int64_t more = 0;
             ::read(fds[0], &more, sizeof more) == static_cast<ssize_t>(sizeof more);)
            reported = more;
        ::close(fds[0]);
        ASSERT_GT(reported, acknowledged);
        acknowledged = reported;

        auto store = openStore(path);
        ASSERT_TRUE(store);
        const auto generation = store->integer("generation");
        ASSERT_TRUE(generation.has_value());
        EXPECT_GE(*generation, acknowledged);
        // The list is written before its generation number, so it is that one or the next.
        const auto list = store->data("list");
        ASSERT_TRUE(list.has_value());
        EXPECT_TRUE(*list == generationBytes(*generation) ||
                    *list == generationBytes(*generation + 1));
        EXPECT_EQ(folderNames(folder), std::set<std::string>{"settings.json"});
    }
}

}  // namespace
}  // namespace duvela::platform
