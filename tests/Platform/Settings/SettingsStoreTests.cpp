#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <set>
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
    std::string text;
    std::error_code error;
    text.resize(static_cast<std::size_t>(fs::file_size(path, error)));
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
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

// What a folder holds after writes: the settings and the lock beside them, no temporary file.
const std::set<std::string> settingsAndLock = {".settings.json.lock", "settings.json"};

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

// A value nested `levels` deep: arrays around one integer.
SettingValue nested(int levels) {
    SettingValue value = 1;
    for (int level = 1; level < levels; ++level) value = SettingValue::Array{value};
    return value;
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
        ASSERT_TRUE(store->set("deep", nested(SettingsStore::maxNesting)));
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
    EXPECT_EQ(store->value("deep"), nested(SettingsStore::maxNesting));
    EXPECT_EQ(store->value("gone"), std::nullopt);
    EXPECT_EQ(folderNames(folder), settingsAndLock);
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

// What opening a settings path came to in a child process: "opened", "aside <reason>" with the
// new place on the next line, or "error <description>"; "crashed or hung" when the child did not
// end by itself. The child has ten seconds, so a hang fails one case instead of stalling the run.
std::pair<std::string, fs::path> openInChild(const fs::path& path) {
    int fds[2];
    if (::pipe(fds) != 0) return {"no pipe", {}};
    const pid_t pid = ::fork();
    if (pid < 0) return {"no child", {}};
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(10);
        auto opened = FileSettingsStore::open(path);
        std::string report = !opened            ? "error " + opened.error().description()
                             : opened->setAside ? "aside " + opened->setAside->reason + "\n" +
                                                      opened->setAside->movedTo.string()
                                                : "opened";
        std::size_t done = 0;
        while (done < report.size()) {
            const ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
            if (n <= 0) _exit(1);
            done += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"crashed or hung", {}};
    const auto newline = report.find('\n');
    if (newline == std::string::npos) return {report, {}};
    return {report.substr(0, newline), report.substr(newline + 1)};
}

// Whatever a user's disk holds at the settings path, opening ends within seconds: a regular file
// that is not settings is moved aside whole, anything else is refused with what it is and where,
// and left untouched.
TEST_F(FileSettingsStoreTest, HostileSettingsFilesEndQuicklyAndLoseNothing) {
    constexpr int deep = 100'000;
    std::string nestedText = "{\"format\":1,\"values\":{\"a\":";
    for (int i = 0; i < deep; ++i) nestedText += "{\"array\":[";
    nestedText += "{\"integer\":1}";
    for (int i = 0; i < deep; ++i) nestedText += "]}";
    nestedText += "}}";
    const std::string hugeText =
        "{\"format\":1,\"values\":{\"a\":{\"string\":\"" + std::string(50 << 20, 'x') + "\"}}}";
    const fs::path elsewhere = temp.path() / "elsewhere.json";

    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string expected;  // "aside <reason start>" or "error <description end>"
    };
    const std::vector<Case> cases = {
        {"nested 100,000 deep", [&](const fs::path& p) { writeText(p, nestedText); },
         "aside nested deeper than 128 levels"},
        {"50 MB of valid JSON", [&](const fs::path& p) { writeText(p, hugeText); },
         "aside larger than 16 MiB"},
        {"format of the wrong kind",
         [](const fs::path& p) { writeText(p, "{\"format\":\"1\",\"values\":{}}"); },
         "aside no format 1"},
        {"bytes of the wrong kind",
         [](const fs::path& p) {
             writeText(p, "{\"format\":1,\"values\":{\"pairedDevices\":{\"data\":[1]}}}");
         },
         "aside pairedDevices: not a value of kind \"data\""},
        {"a link to text that is not settings",
         [&](const fs::path& p) {
             writeText(elsewhere, "not settings");
             fs::create_symlink(elsewhere, p);
         },
         "aside not JSON"},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "error a device, not a regular file; it was left as it is"},
        {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "error a named pipe, not a regular file; it was left as it is"},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); },
         "error a folder, not a regular file; it was left as it is"},
        {"a link that leads nowhere",
         [&](const fs::path& p) { fs::create_symlink(temp.path() / "missing.json", p); },
         "error a link to " + (temp.path() / "missing.json").string() +
             ", which leads nowhere; it was left as it is"},
    };
    for (const auto& hostile : cases) {
        SCOPED_TRACE(hostile.name);
        fs::remove_all(folder);
        fs::remove(elsewhere);
        fs::create_directories(folder);
        hostile.make(path);
        const auto type = fs::symlink_status(path).type();
        const bool regular = fs::is_regular_file(path);
        const std::string before = regular ? readText(path) : "";

        const auto [report, movedTo] = openInChild(path);
        if (hostile.expected.starts_with("aside")) {
            if (!report.starts_with(hostile.expected)) {
                ADD_FAILURE() << report;
                continue;
            }
            // Moved whole: a link is moved as a link, its target untouched.
            EXPECT_EQ(fs::symlink_status(movedTo).type(), type);
            EXPECT_TRUE(readText(movedTo) == before);
            EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
            EXPECT_EQ(openInChild(path).first, "opened");
        } else {
            EXPECT_EQ(report, "error " + path.string() + ": " + hostile.expected.substr(6));
            EXPECT_EQ(fs::symlink_status(path).type(), type);
            EXPECT_EQ(folderNames(folder),
                      (std::set<std::string>{".settings.json.lock", "settings.json"}));
        }
    }
}

TEST_F(FileSettingsStoreTest, LooseModesOfAnExistingFolderAndFileAreMadePrivate) {
    for (const auto& [folderMode, fileMode] : {std::pair{0755u, 0644u}, {0777u, 0666u}}) {
        SCOPED_TRACE(folderMode);
        fs::create_directories(folder);
        writeText(path, FileSettingsStore::encode({{"a", 1}}));
        ASSERT_EQ(::chmod(folder.c_str(), folderMode), 0);
        ASSERT_EQ(::chmod(path.c_str(), fileMode), 0);
        auto store = openStore(path);
        ASSERT_TRUE(store);
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(path), 0600u);
        EXPECT_EQ(store->integer("a"), 1);
    }
}

// Two processes count their own keys in one file at once, a thousand writes each. Neither ever
// sees the other's count go back (no write undoes another's), and both final counts are in the
// file.
TEST(SettingsStoreTest, TwoProcessesWritingDifferentKeysLoseNothing) {
    constexpr int writes = 1000;
    // In memory where the system offers it: the writers' thousands of syncs then cost nothing,
    // while locks and renames behave as on a disk.
    std::string pattern = fs::is_directory("/dev/shm")
                              ? "/dev/shm/duvela-test-XXXXXX"
                              : (fs::temp_directory_path() / "duvela-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::unique_ptr<const fs::path, void (*)(const fs::path*)> folder(
        new fs::path(pattern), [](const fs::path* made) {
            fs::remove_all(*made);
            delete made;
        });
    const fs::path path = *folder / "settings.json";
    ASSERT_TRUE(openStore(path));
    std::vector<pid_t> writers;
    for (const auto& [own, other] : {std::pair{"a", "b"}, {"b", "a"}}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(120);
            auto opened = FileSettingsStore::open(path);
            if (!opened || opened->setAside) _exit(2);
            std::int64_t seen = -1;
            for (int i = 0; i < writes; ++i) {
                if (!opened->store->set(own, i)) _exit(3);
                const std::int64_t now = opened->store->integer(other).value_or(-1);
                if (now < seen) _exit(4);
                seen = now;
            }
            _exit(0);
        }
        writers.push_back(pid);
    }
    for (const pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto store = openStore(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->integer("a"), writes - 1);
    EXPECT_EQ(store->integer("b"), writes - 1);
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
    EXPECT_EQ(folderNames(folder), settingsAndLock);  // no temporary left
}

// The store never writes a file that a start would set aside as too large: such a change fails,
// the file stays as it was, and the store's later changes are written without it.
TEST_F(FileSettingsStoreTest, AChangeThatWouldMakeTheFileTooLargeIsRefusedAndTakenBack) {
    auto store = openStore(path);
    ASSERT_TRUE(store);
    const std::string half(FileSettingsStore::maxFileSize / 2 + 1, 'x');
    ASSERT_TRUE(store->set("first", half));
    const auto before = fs::file_size(path);
    const auto refused = store->set("second", half);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, EFBIG);
    EXPECT_FALSE(store->value("second"));
    EXPECT_EQ(fs::file_size(path), before);

    ASSERT_TRUE(store->set("after", std::int64_t{2}));
    EXPECT_LE(fs::file_size(path), FileSettingsStore::maxFileSize);
    auto reopened = openStore(path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->integer("after"), 2);
    EXPECT_EQ(reopened->string("first"), half);
    EXPECT_FALSE(reopened->value("second"));
}

// One copy hands over to another through the file: a store that only reads sees what another
// store wrote after it opened, and its own value the file lacks stays on top.
TEST_F(FileSettingsStoreTest, AReaderSeesWhatAnotherStoreWroteSinceItOpened) {
    auto reader = openStore(path);
    auto writer = openStore(path);
    ASSERT_TRUE(reader && writer);
    ASSERT_TRUE(writer->set("marker", 1));
    EXPECT_EQ(reader->integer("marker"), 1);
    ASSERT_TRUE(writer->remove("marker"));
    EXPECT_FALSE(reader->value("marker"));

    // The reader's own write fails; the writer's later file does not hide the reader's value.
    fs::remove(path);
    fs::create_directories(path / "blocker");
    EXPECT_FALSE(reader->set("own", 7).has_value());
    fs::remove_all(path);
    ASSERT_TRUE(writer->set("marker", 2));
    EXPECT_EQ(reader->integer("own"), 7);
    EXPECT_EQ(reader->integer("marker"), 2);

    // A file put there that is not settings changes nothing the reader holds.
    writeText(path, "not settings");
    EXPECT_EQ(reader->integer("marker"), 2);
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
        {"deep", nested(SettingsStore::maxNesting + 1)},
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
        EXPECT_EQ(folderNames(folder), settingsAndLock);
    }
}

}  // namespace
}  // namespace duvela::platform
