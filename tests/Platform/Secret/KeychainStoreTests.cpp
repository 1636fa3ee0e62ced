/*
 * Runs one set of KeychainStore expectations against both an in-memory backend and a real Secret
 * Service, through a parameterized fixture. Each parameterized body first calls delegated(), which
 * for the real kind runs the program again under a script and takes that run's exit status as the
 * result. DUVELA_TEST_SECRET_SERVICE tells the two runs apart: with it set, SetUp makes the real
 * backend and the body runs in place. The tests at the end skip the fixture and cover error text,
 * a failing read and an unreachable bus.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaCommon/KeychainStore.h"
#include "Platform/Secret/LinuxSecretBackend.h"
#include "Platform/Secret/MemorySecretBackend.h"

namespace duvela {
namespace {

using platform::SecretStatus::interactionNotAllowed;
using Accessibility = KeychainStore::Accessibility;
using Loaded = std::expected<std::optional<Bytes>, SecretStoreError>;

// One backend under test: the in-memory double, or the private Secret Service that
// scripts/with-secret-service starts.
struct BackendKind {
    std::string name;
    bool real;
};

// googletest finds this by argument-dependent lookup, so messages show the parameter's name
// instead of a dump of the struct's bytes.
void PrintTo(const BackendKind& kind, std::ostream* out) {
    *out << kind.name;
}

// In the outer run of a real case both backend pointers stay null, so a test body must return on
// delegated() before it calls store(), classOf() or lock().
class KeychainStoreTest : public ::testing::TestWithParam<BackendKind> {
  protected:
    void SetUp() override {
        if (GetParam().real) {
            if (!std::getenv("DUVELA_TEST_SECRET_SERVICE")) return;  // see delegated()
            backend = std::make_shared<platform::LinuxSecretBackend>();
        } else {
            // Both pointers share one object, so locking it through memory changes what every
            // store built on backend sees.
            memory = std::make_shared<platform::MemorySecretBackend>();
            backend = memory;
        }
        // Each test has services of its own, so tests sharing one keyring never meet.
        service = "org.duvela.test." +
                  std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                  ".duvela.mac.pairing";
    }

    // A case against the real Secret Service runs this program again, for this one case, under
    // scripts/with-secret-service: a private bus and keyring of its own, stopped afterwards.
    // True when the case was run that way (its result is this test's result).
    bool delegated() {
        // The variable check ends the recursion: a process that has it set runs the body itself
        // instead of starting the script again.
        if (!GetParam().real || std::getenv("DUVELA_TEST_SECRET_SERVICE")) return false;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The full name includes the instantiation prefix and parameter suffix, for example
        // SecretService/KeychainStoreTest.SaveLoadListDelete/SecretService, so the filter matches
        // a single case.
        const std::string filter =
            std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
        const std::string script = DUVELA_SOURCE_DIR "/scripts/with-secret-service";
        // Resolved here, before the fork, because /proc/self/exe names whichever process opens it
        // and inside the script would no longer mean this test program.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const pid_t pid = fork();
        if (pid == 0) {
            execl(script.c_str(), script.c_str(), self.c_str(), filter.c_str(), nullptr);
            // Reached only if execl fails. _exit skips the exit handlers and stream buffers copied
            // from the parent, and 127 makes the parent's check below fail.
            _exit(127);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        // WEXITSTATUS has meaning only after a normal exit, so WIFEXITED comes first; a child
        // killed by a signal counts as a failure.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the case failed against the private Secret Service (output above)";
        // True even when the case failed: the failure is already recorded, and the body must not
        // go on with a null backend.
        return true;
    }

    // Each call builds a new store over the shared backend, so two stores that differ only in
    // accessibility address the same items; a suffix moves to another service name.
    KeychainStore store(Accessibility accessibility = Accessibility::afterFirstUnlock,
                        std::string suffix = {}) {
        return KeychainStore(service + suffix, accessibility, backend);
    }

    // Asks the backend directly, not a KeychainStore. "error" and "missing" match no expected
    // class name, so either one shows up in the failed comparison.
    std::string classOf(const std::string& account) {
        auto items = backend->copyAttributes(service);
        if (!items) return "error";
        for (const auto& item : *items)
            if (item.account == account) return item.accessibility;
        return "missing";
    }

    // Returns void because the ASSERT macros need it; delegated() returns a bool and so uses
    // EXPECT.
    void lock() {
        if (memory) {
            memory->setLocked(true);
            return;
        }
        // The Secret Service's own call; locking needs no prompt (unlocking would).
        const pid_t pid = fork();
        if (pid == 0) {
            const int devnull = open("/dev/null", O_WRONLY);
            // Only the printed reply is dropped; stderr stays open, so a dbus-send error still
            // reaches the test output. --print-reply is needed because it makes dbus-send wait for
            // the answer, so the call has been answered before waitpid returns.
            dup2(devnull, STDOUT_FILENO);
            execlp("dbus-send", "dbus-send", "--session", "--print-reply",
                   "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                   "org.freedesktop.Secret.Service.Lock",
                   "array:objpath:/org/freedesktop/secrets/aliases/default", nullptr);
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::shared_ptr<platform::SecretBackend> backend;
    // Null for the real kind, which is how lock() chooses its method.
    std::shared_ptr<platform::MemorySecretBackend> memory;
    std::string service;
};

// 32 bytes with zeros at the start, inside and at the end, plus 0xFF: storage that treats the
// value as a C string or as UTF-8 text would not return it intact.
const Bytes key{0x00, 0x01, 0xFF, 0x80, 0x00, 0x7F, 0x10, 0x20, 0x30, 0x40, 0x50,
                0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x00,
                0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00};

TEST_P(KeychainStoreTest, SaveLoadListDelete) {
    if (delegated()) return;
    auto s = store();
    EXPECT_EQ(s.load("pairing-key"), Loaded(std::optional<Bytes>()));  // missing is no error
    // Removing an item that does not exist reports 0, the same as a successful removal.
    EXPECT_EQ(s.remove("pairing-key"), 0);
    EXPECT_EQ(s.accounts(), std::vector<std::string>{});
    EXPECT_EQ(s.loadAll(), (std::map<std::string, Bytes>{}));

    ASSERT_TRUE(s.save(key, "pairing-key").has_value());
    ASSERT_TRUE(s.save(Bytes{1, 2, 3}, "device:A").has_value());
    EXPECT_EQ(s.load("pairing-key"), Loaded(key));
    ASSERT_TRUE(s.save(Bytes{9}, "device:A").has_value());  // an update, not a second item
    EXPECT_EQ(s.load("device:A"), Loaded(Bytes{9}));

    auto accounts = s.accounts();
    ASSERT_TRUE(accounts.has_value());
    // Sorted first so that the test does not depend on the order in which a backend lists its
    // items.
    std::sort(accounts->begin(), accounts->end());
    EXPECT_EQ(*accounts, (std::vector<std::string>{"device:A", "pairing-key"}));
    EXPECT_EQ(s.loadAll(),
              (std::map<std::string, Bytes>{{"device:A", Bytes{9}}, {"pairing-key", key}}));

    // Another service sees none of it.
    EXPECT_EQ(store(Accessibility::afterFirstUnlock, ".other").accounts(),
              std::vector<std::string>{});
    EXPECT_EQ(store(Accessibility::afterFirstUnlock, ".other").load("pairing-key"),
              Loaded(std::optional<Bytes>()));

    EXPECT_EQ(s.remove("device:A"), 0);
    EXPECT_EQ(s.load("device:A"), Loaded(std::optional<Bytes>()));
    EXPECT_EQ(s.loadIgnoringErrors("pairing-key"), std::optional<Bytes>(key));
    EXPECT_EQ(s.remove("pairing-key"), 0);
    EXPECT_EQ(s.accounts(), std::vector<std::string>{});
}

TEST_P(KeychainStoreTest, AccessibilityClassOfNewAndUpdatedItems) {
    if (delegated()) return;
    auto plain = store(Accessibility::afterFirstUnlock);
    auto deviceOnly = store(Accessibility::afterFirstUnlockThisDeviceOnly);
    ASSERT_TRUE(plain.save(Bytes{1}, "a").has_value());
    EXPECT_EQ(classOf("a"), "afterFirstUnlock");
    ASSERT_TRUE(deviceOnly.save(Bytes{2}, "a").has_value());  // the update sets the class
    EXPECT_EQ(classOf("a"), "afterFirstUnlockThisDeviceOnly");
    ASSERT_TRUE(plain.save(Bytes{3}, "a").has_value());  // ...and a plain update keeps it
    EXPECT_EQ(classOf("a"), "afterFirstUnlockThisDeviceOnly");
    EXPECT_EQ(plain.load("a"), Loaded(Bytes{3}));
    // "b" is new, so this checks the class given on creation, while "a" above covers a change by
    // update.
    ASSERT_TRUE(deviceOnly.save(Bytes{4}, "b").has_value());
    EXPECT_EQ(classOf("b"), "afterFirstUnlockThisDeviceOnly");
    // An item's class does not restrict removal: the plain store deletes both device-only items.
    EXPECT_EQ(plain.remove("a"), 0);
    EXPECT_EQ(plain.remove("b"), 0);
}

TEST_P(KeychainStoreTest, LockedKeyringIsAnErrorNeverNoItem) {
    if (delegated()) return;
    auto s = store();
    ASSERT_TRUE(s.save(key, "pairing-key").has_value());
    lock();
    const KeychainStore::StoreError locked{interactionNotAllowed};
    // Reading a locked keyring as "not paired" would silently unpair every phone.
    EXPECT_EQ(s.load("pairing-key"), std::unexpected(locked));
    // An account that was never saved must also give the locked error, not an empty result, since
    // a locked keyring cannot prove absence.
    EXPECT_EQ(s.load("device:never-saved"), std::unexpected(locked));
    EXPECT_EQ(s.accounts(), std::unexpected(locked));
    EXPECT_EQ(s.loadAll(), std::unexpected(locked));
    EXPECT_EQ(s.save(key, "device:B"), std::unexpected(locked));
    EXPECT_EQ(s.remove("pairing-key"), interactionNotAllowed);
    // This call turns the error into nullopt, so its result alone cannot tell a locked keyring
    // from a missing item.
    EXPECT_EQ(s.loadIgnoringErrors("pairing-key"), std::nullopt);
}

// Becomes the last part of the test name, where googletest accepts only letters, digits and
// underscores.
std::string backendName(const ::testing::TestParamInfo<BackendKind>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Memory, KeychainStoreTest, ::testing::Values(BackendKind{"Memory", false}),
                         backendName);
INSTANTIATE_TEST_SUITE_P(SecretService, KeychainStoreTest,
                         ::testing::Values(BackendKind{"SecretService", true}), backendName);

// The status appears as a signed decimal: -25308 keeps its minus sign and 7 gets no plus.
TEST(KeychainStoreErrorTest, DescriptionShowsTheStatus) {
    EXPECT_EQ(KeychainStore::StoreError{-25308}.description(),
              "キーリングの操作に失敗（-25308）");
    EXPECT_EQ(KeychainStore::StoreError{7}.description(), "キーリングの操作に失敗（7）");
}

TEST(KeychainStoreErrorTest, LoadAllStopsAtTheFirstFailedRead) {
    // A backend whose reads of one account fail.
    struct Failing : platform::MemorySecretBackend {
        // Only reads are overridden; saving and listing stay with the base class, so "bad" is
        // stored and listed normally and fails only when its data is read.
        std::expected<Bytes, std::int32_t> copyData(const std::string& service,
                                                    const std::string& account) override {
            if (account == "bad") return std::unexpected(-34);
            return MemorySecretBackend::copyData(service, account);
        }
    };
    auto backend = std::make_shared<Failing>();
    KeychainStore s("svc", Accessibility::afterFirstUnlock, backend);
    ASSERT_TRUE(s.save(Bytes{1}, "a").has_value());
    ASSERT_TRUE(s.save(Bytes{2}, "bad").has_value());
    // One failed read makes the whole result an error; the readable "a" is not returned as a
    // partial map.
    EXPECT_EQ(s.loadAll(), std::unexpected(KeychainStore::StoreError{-34}));
    EXPECT_EQ(s.loadIgnoringErrors("bad"), std::nullopt);
}

TEST(KeychainStoreErrorTest, UnreachableSecretServiceIsAnError) {
    if (std::getenv("DUVELA_TEST_SECRET_SERVICE")) GTEST_SKIP() << "a secret service is running";
    // Set before the backend is created, so it sees this address whenever it connects. No socket
    // exists at that path, so connecting fails.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/duvela-test-bus", 1);
    KeychainStore s("svc", Accessibility::afterFirstUnlock,
                    std::make_shared<platform::LinuxSecretBackend>());
    auto loaded = s.load("pairing-key");
    // Must be an ASSERT, because calling error() on a result that holds a value is undefined
    // behavior.
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().status, platform::SecretStatus::notAvailable);
    EXPECT_FALSE(s.accounts().has_value());
    EXPECT_FALSE(s.save(key, "x").has_value());
}

}  // namespace
}  // namespace duvela
