// The start of `duvela` with a long list of paired phones (DUVELA_BENCH_START_PHONES, 10,000 by
// default), each with its secret in a keyring of the bench's own (scripts/with-secret-service) and
// on an Xvfb of its own: the time to listening, the time until a second launch is answered (it
// hands over to the running copy and ends), the time until the whole keyring read has landed, and
// how soon SIGTERM ends it at three points of the start: during the start-up, while the whole read
// is under way, and once it has landed.
//
// gnome-keyring rewrites its keyring file at every item it stores, so filling it with 10,000 items
// one by one takes the better part of an hour. The bench fills the keyring's in-memory collection
// instead, made the default for the run, with many calls in flight; that still grows with the
// square of the count (about 6 minutes for 10,000 on a loaded machine) and is done once per run.
//
// A second launch waits up to 5 s for the running copy to end (a copy on its way out, as in a
// relaunch) before it hands over; its end therefore comes about 5 s after its spawn whatever the
// list. The time until the first copy is asked to reopen, less those 5 s, is what the list could
// lengthen (2,000 phones, Release: asked after 5.03 s).
//
// Measured (Release, 10,000 phones, a loaded machine): the keyring filled in 384 s, listening
// after 1.2-1.7 s, a second launch ended after 5.2 s, the whole read landed after 54 s; SIGTERM
// ended it in 0.77 s 0.3 s after the spawn, 0.20 s with the read under way, 0.43 s after it
// landed. With the read begun inside the launch step and eight lookups alone for the listener:
// listening after 1.4-2.6 s, SIGTERM 0.3 s after the spawn ended it in 1.4 s. Before the whole
// read was moved off the start: listening after about 90 s, a second launch ended after about
// 60 s.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "DuvelaCommon/KeychainStore.h"
#include "DuvelaMacCore/Trust/PairingRegistry.h"
#include "DuvelaMacCore/Trust/ReferenceDate.h"
#include "Platform/Display/EmbeddedXServer.h"
#include "Platform/Settings/FileSettingsStore.h"
#include "bench/BenchPhone.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace duvela;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string keyringService = "app.duvela" + std::string(KeychainStore::pairingServiceSuffix);

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string phoneID(int index) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-000000000000", index);
    return text;
}

Bytes phoneSecret(int index) {
    Bytes secret(32, 0x5A);
    secret[0] = static_cast<std::uint8_t>(index);
    secret[1] = static_cast<std::uint8_t>(index >> 8);
    return secret;
}

// Stores `count` phones' secrets as the program stores them, into the keyring's in-memory
// collection made the default, 64 calls in flight. Empty on success, else what failed.
std::string fillKeyring(int count) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return "no session bus";
    const char* name = "org.freedesktop.secrets";
    const char* root = "/org/freedesktop/secrets";
    const char* collection = "/org/freedesktop/secrets/collection/session";
    GVariant* alias =
        g_dbus_connection_call_sync(bus, name, root, "org.freedesktop.Secret.Service", "SetAlias",
                                    g_variant_new("(so)", "default", collection), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!alias) return "the in-memory collection cannot be made the default";
    g_variant_unref(alias);
    GVariant* opened = g_dbus_connection_call_sync(
        bus, name, root, "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), nullptr, G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, &error);
    if (!opened) return "no session with the keyring";
    GVariant* output = nullptr;
    const gchar* sessionPath = nullptr;
    g_variant_get(opened, "(v&o)", &output, &sessionPath);
    const std::string session = sessionPath;
    g_variant_unref(output);
    g_variant_unref(opened);

    struct Pending {
        int waiting = 0;
        int failed = 0;
    } pending;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    for (int i = 0; i < count; ++i) {
        while (pending.waiting >= 64) g_main_context_iteration(context, TRUE);
        const std::string account = std::string(PairingRegistry::secretPrefix) + phoneID(i);
        const std::string label = keyringService + " " + account;
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "service", keyringService.c_str());
        g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
        g_variant_builder_add(&attributes, "{ss}", "accessibility", "afterFirstUnlock");
        g_variant_builder_add(&attributes, "{ss}", "xdg:schema", "org.duvela.Secret");
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                              g_variant_new_string(label.c_str()));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                              g_variant_builder_end(&attributes));
        const Bytes secret = phoneSecret(i);
        GVariant* value = g_variant_new(
            "(o@ay@ays)", session.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1),
            "application/octet-stream");
        ++pending.waiting;
        g_dbus_connection_call(
            bus, name, collection, "org.freedesktop.Secret.Collection", "CreateItem",
            g_variant_new("(@a{sv}@(oayays)b)", g_variant_builder_end(&properties), value, TRUE),
            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto& state = *static_cast<Pending*>(data);
                --state.waiting;
                GError* failure = nullptr;
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
                if (reply) g_variant_unref(reply);
                if (failure) {
                    ++state.failed;
                    g_error_free(failure);
                }
            },
            &pending);
    }
    while (pending.waiting > 0) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    g_object_unref(bus);
    return pending.failed == 0 ? std::string() : std::to_string(pending.failed) + " items failed";
}

// A home whose settings list `count` phones, as a returning user's.
bool writeSettings(const std::filesystem::path& home, int count) {
    auto opened = platform::FileSettingsStore::open(home / "config" / "duvela" / "settings.json");
    if (!opened) return false;
    std::vector<PairedDevice> devices;
    devices.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        devices.emplace_back(phoneID(i), "iPhone", "iPhone18,1", ReferenceDate{800'000'000});
    auto list = PairingRegistry::encodeList(devices);
    if (!list) return false;
    return opened->store->set(PairingRegistry::listKey, *list).has_value() &&
           opened->store->set(PairingRegistry::formatKey, PairingRegistry::currentFormat)
               .has_value() &&
           opened->store->set("hasPairedOnce", true).has_value() &&
           opened->store->set("didShowWelcome", true).has_value();
}

enum class StopAt { startUp, readUnderWay, readLanded };

struct Run {
    double listening = -1;  // seconds after the spawn
    double second = -1;     // a second launch, from its spawn to its end
    double asked = -1;      // from the second launch's spawn to the first's reopen
    double landed = -1;     // the whole read's reconcile in the run log
    double stop = -1;       // SIGTERM to the end
    bool readUnderWayAtStop = false;
    std::string failure;
};

Run runOnce(const std::string& display, const std::string& bus, int phones, StopAt at) {
    Run out;
    testing::TemporaryDirectory home;
    if (!writeSettings(home.path(), phones)) return out.failure = "no settings", out;
    const auto landed = [&] {
        return !testing::Program::logLines(home.path(), "pairing_secrets_loaded").empty();
    };
    testing::Program program(home.path(), display,
                             {.arguments = {"--no-welcome"}, .sessionBus = bus, .name = "-first"});
    if (!program.started()) return out.failure = "the program did not start", out;
    const auto started = program.startedAt();
    if (at == StopAt::startUp) {
        program.await([] { return false; }, 300ms);
    } else {
        if (!program.awaitError("listening on port", 120s))
            return out.failure = "never listened: " + program.errors(), out;
        out.listening = secondsSince(started);
        if (at == StopAt::readUnderWay) {
            testing::Program second(
                home.path(), display,
                {.arguments = {"--no-welcome"}, .sessionBus = bus, .name = "-second"});
            if (!second.waitFor(60s))
                return out.failure = "the second launch was not answered", out;
            out.second = secondsSince(second.startedAt());
            // The reopen's time in the first copy's run log, counted from its own start.
            const auto reopens = testing::Program::logLines(home.path(), "app_reopen");
            if (!reopens.empty())
                out.asked = reopens.front().value("mono_s", 0.0) -
                            std::chrono::duration<double>(second.startedAt() - started).count();
        } else {
            if (!program.await(landed, 600s)) return out.failure = "the read never landed", out;
            out.landed = secondsSince(started);
        }
    }
    out.readUnderWayAtStop = !landed();
    const auto signalled = Clock::now();
    program.signal(SIGTERM);
    if (!program.waitFor(30s)) return out.failure = "SIGTERM did not end it", out;
    out.stop = secondsSince(signalled);
    return out;
}

void BM_StartWithManyPhones(benchmark::State& state) {
    const char* phonesText = std::getenv("DUVELA_BENCH_START_PHONES");
    const int phones = std::max(1, phonesText ? std::atoi(phonesText) : 10'000);
    const auto fillStart = Clock::now();
    if (const auto failed = fillKeyring(phones); !failed.empty())
        return state.SkipWithError(failed.c_str());
    const double fill = secondsSince(fillStart);
    std::printf("the keyring filled with %d phones in %.1f s\n", phones, fill);
    auto server = platform::EmbeddedXServer::start({.kind = platform::EmbeddedXServer::Kind::xvfb});
    if (!server) return state.SkipWithError("no X server");
    const char* busText = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string bus = busText ? busText : "";
    std::vector<Run> runs;
    for (auto _ : state) {
        for (const auto at : {StopAt::readUnderWay, StopAt::startUp, StopAt::readLanded}) {
            auto run = runOnce((*server)->displayName(), bus, phones, at);
            if (!run.failure.empty()) return state.SkipWithError(run.failure.c_str());
            runs.push_back(run);
        }
    }
    const auto& under = runs.at(0);
    const auto& early = runs.at(1);
    const auto& late = runs.at(2);
    state.counters["phones"] = phones;
    state.counters["fill_s"] = fill;
    state.counters["listening_s"] = std::max(under.listening, late.listening);
    state.counters["second_launch_s"] = under.second;
    state.counters["second_launch_asked_s"] = under.asked;
    state.counters["read_landed_s"] = late.landed;
    state.counters["stop_start_up_s"] = early.stop;
    state.counters["stop_read_under_way_s"] = under.stop;
    state.counters["stop_read_landed_s"] = late.stop;
    std::printf(
        "%d phones: listening after %.2f s and %.2f s, a second launch asked the first after %.2f "
        "s and ended after %.2f s, the whole read landed after %.1f s; SIGTERM ended it in %.2f "
        "s during the start-up, %.2f s with the read %s, %.2f s after it landed\n",
        phones, under.listening, late.listening, under.asked, under.second, late.landed, early.stop,
        under.stop, under.readUnderWayAtStop ? "under way" : "already landed", late.stop);
}
BENCHMARK(BM_StartWithManyPhones)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::mainInPrivateSecretService(argc, argv, "bench_app_start", DUVELA_SOURCE_DIR,
                                             [](int count, char** values) {
                                                 benchmark::Initialize(&count, values);
                                                 benchmark::RunSpecifiedBenchmarks();
                                                 benchmark::Shutdown();
                                                 return 0;
                                             });
}
