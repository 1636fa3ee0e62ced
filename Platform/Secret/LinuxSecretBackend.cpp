/*
 * Keeps secrets in the desktop's Secret Service through libsecret, each item found by its service
 * and account attributes. Every backend operation opens its own connection, searches, and turns a
 * GError into a SecretStatus code. An empty search is not taken as absence until the default
 * collection has been looked at, and a locked item fails the operation rather than raising a
 * prompt. Update and remove share one search for items to change, while the bulk read works on
 * D-Bus paths and joins accounts to secrets by path. All calls block the calling thread.
 */
#include "Platform/Secret/LinuxSecretBackend.h"

// The calls on item paths (one search, one read of many secrets) are what lets a whole service be
// read without a proxy object per item.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <memory>

namespace duvela::platform {

namespace {

const SecretSchema* schema() {
    // Built once, on first use. Zero-initialising the struct leaves the attribute after the third
    // without a name, which is how libsecret finds the end of the list. With SECRET_SCHEMA_NONE
    // the schema name takes part in matching, so changing it would leave items already stored
    // unfound.
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = "org.duvela.Secret";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"accessibility", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &value;
}

// The deleters below need no null check, as unique_ptr calls them for non-null pointers only; they
// let each function return early without cleanup code.
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct TableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
    // Drops the reference on each item as well as the list nodes. GLib's empty list is a null
    // pointer, so a null ItemList means that nothing was found.
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using Error = std::unique_ptr<GError, ErrorFree>;
using Service = std::unique_ptr<SecretService, ObjectUnref>;
using Collection = std::unique_ptr<SecretCollection, ObjectUnref>;
using Table = std::unique_ptr<GHashTable, TableUnref>;
using Value = std::unique_ptr<SecretValue, ValueUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

// Sorts errors by what the caller can do: a locked item needs the user, a bus or I/O error means
// the service cannot be reached, and the rest, a missing error included, is internal.
std::int32_t statusOf(const GError* error) {
    if (!error) return SecretStatus::internalComponent;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        return SecretStatus::interactionNotAllowed;
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR)
        return SecretStatus::notAvailable;
    return SecretStatus::internalComponent;
}

std::expected<Service, std::int32_t> connect() {
    GError* raw = nullptr;
    // No flags: neither a session nor the collections are loaded up front, which keeps operations
    // that need neither cheap.
    Service service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
    Error error(raw);
    // A null service without an error counts as not available, where statusOf(nullptr) would have
    // said internal.
    if (!service)
        return std::unexpected(error ? statusOf(error.get()) : SecretStatus::notAvailable);
    return service;
}

// The table borrows its strings and frees none of them, so `service` and `account` must outlive
// it. A null account leaves that attribute out, and the search then matches every account of the
// service.
Table attributes(const std::string& service, const std::string* account) {
    Table table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"),
                        const_cast<char*>(service.c_str()));
    if (account)
        g_hash_table_insert(table.get(), const_cast<char*>("account"),
                            const_cast<char*>(account->c_str()));
    return table;
}

// Items of the service (and account), locked ones included; their secrets loaded where unlocked.
std::expected<ItemList, std::int32_t> search(SecretService* service, const std::string& name,
                                             const std::string* account, bool loadSecrets) {
    auto query = attributes(name, account);
    GError* raw = nullptr;
    // Without SECRET_SEARCH_ALL only one match would come back. No unlock flag is given, so locked
    // items are listed as they are and no prompt appears.
    const auto flags = static_cast<SecretSearchFlags>(
        SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
    ItemList items(
        secret_service_search_sync(service, schema(), query.get(), flags, nullptr, &raw));
    Error error(raw);
    // The error decides, not the list: a null list is also the valid answer when nothing matches.
    if (error) return std::unexpected(statusOf(error.get()));
    return items;
}

enum class DefaultCollection { unlocked, locked, missing, unreachable };

// Pairs the state with the status a caller can return as it stands. The two are separate because
// callers judge a missing collection differently: add() refuses with notAvailable, while an empty
// search then means itemNotFound.
std::pair<DefaultCollection, std::int32_t> defaultCollection(SecretService* service) {
    GError* raw = nullptr;
    Collection collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_NONE, nullptr, &raw));
    Error error(raw);
    if (error) return {DefaultCollection::unreachable, statusOf(error.get())};
    // Null without an error: the default alias points to no collection.
    if (!collection) return {DefaultCollection::missing, SecretStatus::notAvailable};
    if (secret_collection_get_locked(collection.get()))
        return {DefaultCollection::locked, SecretStatus::interactionNotAllowed};
    return {DefaultCollection::unlocked, SecretStatus::success};
}

// Whether an empty answer can be trusted: a locked default collection hides its items.
std::int32_t emptyAnswerStatus(SecretService* service) {
    // The status from the pair is used for the locked and unreachable states; for a missing
    // collection its notAvailable is replaced by itemNotFound.
    const auto [state, status] = defaultCollection(service);
    switch (state) {
        case DefaultCollection::unlocked:
        case DefaultCollection::missing:  // nothing can have been stored
            return SecretStatus::itemNotFound;
        case DefaultCollection::locked:
        case DefaultCollection::unreachable:
            return status;
    }
    return status;
}

bool anyLocked(GList* items) {
    for (GList* node = items; node; node = node->next)
        if (secret_item_get_locked(SECRET_ITEM(node->data))) return true;
    return false;
}

// The items of one account, to change, with the connection they came over: none found, or any of
// them locked, is an error status.
struct FoundItems {
    // Declared before the items so that it is destroyed after them: members go in reverse order,
    // and the items came over this connection.
    Service connection;
    ItemList items;
};

// On success the list is not empty and each item was unlocked when checked, so callers may use the
// first node directly. The secrets are not loaded, since neither update nor remove reads the old
// value.
std::expected<FoundItems, std::int32_t> itemsToChange(const std::string& service,
                                                      const std::string& account) {
    auto connection = connect();
    if (!connection) return std::unexpected(connection.error());
    auto items = search(connection->get(), service, &account, false);
    if (!items) return std::unexpected(items.error());
    if (!*items) return std::unexpected(emptyAnswerStatus(connection->get()));
    if (anyLocked(items->get())) return std::unexpected(SecretStatus::interactionNotAllowed);
    return FoundItems{std::move(*connection), std::move(*items)};
}

// The explicit length keeps zero bytes: 41 00 42 is stored as three bytes, where a length of -1
// would make libsecret stop at the first zero. The data is copied, so `data` need not outlive the
// value.
Value secretValue(const Bytes& data) {
    return Value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                  static_cast<gssize>(data.size()), "application/octet-stream"));
}

}  // namespace

std::expected<Bytes, std::int32_t> LinuxSecretBackend::copyData(const std::string& service,
                                                                const std::string& account) {
    auto connection = connect();
    if (!connection) return std::unexpected(connection.error());
    // Loads the secrets with the search, so reading the item below needs no further call.
    auto items = search(connection->get(), service, &account, true);
    if (!items) return std::unexpected(items.error());
    if (!*items) return std::unexpected(emptyAnswerStatus(connection->get()));
    auto* item = SECRET_ITEM(items->get()->data);
    if (secret_item_get_locked(item)) return std::unexpected(SecretStatus::interactionNotAllowed);
    Value value(secret_item_get_secret(item));
    // An item that looks unlocked but has no secret loaded is reported like a locked one, not as
    // an empty secret.
    if (!value) return std::unexpected(SecretStatus::interactionNotAllowed);
    gsize length = 0;
    // `bytes` belongs to `value`; the returned copy is made before `value` is released.
    const gchar* bytes = secret_value_get(value.get(), &length);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
    return Bytes(begin, begin + length);
}

std::expected<std::vector<SecretItemAttributes>, std::int32_t> LinuxSecretBackend::copyAttributes(
    const std::string& service) {
    auto connection = connect();
    if (!connection) return std::unexpected(connection.error());
    auto items = search(connection->get(), service, nullptr, false);
    if (!items) return std::unexpected(items.error());
    // A service without items is a success with an empty list, but only when the default
    // collection confirms it; a locked or unreachable one comes back as an error.
    if (!*items) {
        const auto status = emptyAnswerStatus(connection->get());
        if (status != SecretStatus::itemNotFound) return std::unexpected(status);
        return std::vector<SecretItemAttributes>{};
    }
    // One locked item fails the whole listing, so a caller does not mistake a partial list for a
    // complete one.
    if (anyLocked(items->get())) return std::unexpected(SecretStatus::interactionNotAllowed);
    std::vector<SecretItemAttributes> result;
    for (GList* node = items->get(); node; node = node->next) {
        // This table is ours to release and owns the strings looked up in it, so they are copied
        // into `entry` within the same pass. An attribute the item lacks leaves its field at the
        // default.
        Table table(secret_item_get_attributes(SECRET_ITEM(node->data)));
        SecretItemAttributes entry;
        if (auto* account = static_cast<const char*>(g_hash_table_lookup(table.get(), "account")))
            entry.account = account;
        if (auto* accessibility =
                static_cast<const char*>(g_hash_table_lookup(table.get(), "accessibility")))
            entry.accessibility = accessibility;
        result.push_back(std::move(entry));
    }
    return result;
}

std::int32_t LinuxSecretBackend::update(const std::string& service, const std::string& account,
                                        const Bytes& data,
                                        const std::optional<std::string>& accessibility) {
    auto found = itemsToChange(service, account);
    if (!found) return found.error();
    auto* item = SECRET_ITEM(found->items->data);
    GError* raw = nullptr;
    auto value = secretValue(data);
    if (!secret_item_set_secret_sync(item, value.get(), nullptr, &raw)) {
        Error error(raw);
        return statusOf(error.get());
    }
    // Without a new accessibility the attributes stay as they are. `raw` can be reused below
    // because the successful call above left it null, as GLib requires of an error pointer passed
    // in.
    if (accessibility) {
        Table table(secret_item_get_attributes(item));
        // Setting attributes replaces the whole set, so the current ones are copied first; passing
        // accessibility alone would drop service and account, and later searches would miss the
        // item. This table owns its strings, hence the g_strdup on each key and value.
        Table changed(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
        GHashTableIter iter;
        gpointer key;
        gpointer val;
        g_hash_table_iter_init(&iter, table.get());
        while (g_hash_table_iter_next(&iter, &key, &val))
            g_hash_table_insert(changed.get(), g_strdup(static_cast<const char*>(key)),
                                g_strdup(static_cast<const char*>(val)));
        // Replaces the copied entry if there is one; the table frees the old value and the spare
        // key.
        g_hash_table_insert(changed.get(), g_strdup("accessibility"),
                            g_strdup(accessibility->c_str()));
        if (!secret_item_set_attributes_sync(item, schema(), changed.get(), nullptr, &raw)) {
            Error error(raw);
            return statusOf(error.get());
        }
    }
    return SecretStatus::success;
}

std::int32_t LinuxSecretBackend::add(const std::string& service, const std::string& account,
                                     const Bytes& data, const std::string& accessibility) {
    auto connection = connect();
    if (!connection) return connection.error();
    auto items = search(connection->get(), service, &account, false);
    if (!items) return items.error();
    // Checked before storing because the store call overwrites an item with equal attributes
    // instead of failing. Locked matches count as duplicates too.
    if (*items) return SecretStatus::duplicateItem;
    // Storing into a locked or missing collection would ask for a prompt that nobody can answer.
    if (const auto [state, status] = defaultCollection(connection->get());
        state != DefaultCollection::unlocked)
        return status;
    // Borrows all three strings from the caller, which is enough as the store call below returns
    // only when it is done.
    auto table = attributes(service, &account);
    g_hash_table_insert(table.get(), const_cast<char*>("accessibility"),
                        const_cast<char*>(accessibility.c_str()));
    // For display in keyring tools: service "mail" and account "work" give "mail work". The
    // searches here go by attributes, not by label.
    const std::string label = service + " " + account;
    auto value = secretValue(data);
    GError* raw = nullptr;
    if (!secret_service_store_sync(connection->get(), schema(), table.get(),
                                   SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr,
                                   &raw)) {
        Error error(raw);
        return statusOf(error.get());
    }
    return SecretStatus::success;
}

std::int32_t LinuxSecretBackend::remove(const std::string& service, const std::string& account) {
    auto found = itemsToChange(service, account);
    if (!found) return found.error();
    // Goes through every match, where update() changes just the first. An error ends the loop with
    // the earlier deletions already made.
    for (GList* node = found->items.get(); node; node = node->next) {
        // The search matched on the attributes, but a deletion cannot be taken back: an item that
        // does not carry this very service is another program's and stays.
        Table table(secret_item_get_attributes(SECRET_ITEM(node->data)));
        const auto* itemService =
            static_cast<const char*>(g_hash_table_lookup(table.get(), "service"));
        if (!itemService || service != itemService) continue;
        GError* raw = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(node->data), nullptr, &raw)) {
            Error error(raw);
            if (error && error->domain == SECRET_ERROR &&
                error->code == SECRET_ERROR_NO_SUCH_OBJECT)
                continue;  // deleted meanwhile by another writer
            return statusOf(error.get());
        }
    }
    // Also reached when items were skipped or had already gone.
    return SecretStatus::success;
}

namespace {

// With 100 paths, 64 calls go out at once; the 65th waits until an answer brings the count down to
// 63.
constexpr std::size_t maxCallsInFlight = 64;

struct StrvFree {
    void operator()(gchar** v) const { g_strfreev(v); }
};
using Strv = std::unique_ptr<gchar*, StrvFree>;

// The "account" of each item path, asked for on the service's connection many at a time and
// collected as the answers come: a round trip each, but they overlap.
std::expected<std::map<std::string, std::string>, std::int32_t> accountsOf(SecretService* service,
                                                                           gchar** paths) {
    // Lives on this stack frame while the callbacks write to it through a pointer, so the function
    // must not return before `waiting` is back at zero. The callbacks run on this thread, inside
    // the context iterations, so it needs no lock.
    struct Pending {
        std::map<std::string, std::string> accounts;
        std::size_t waiting = 0;
        std::int32_t failure = SecretStatus::success;
    } pending;
    struct Call {
        Pending* pending;
        std::string path;
    };
    // A private context, made the thread's default so that the answers are delivered to it.
    // Iterating it runs none of the application's other callbacks; without the push, the answers
    // would go to another context and the waits below would not end.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // Both the connection and the name are borrowed from the proxy and are not released here.
    GDBusConnection* connection = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
    const gchar* name = g_dbus_proxy_get_name(G_DBUS_PROXY(service));
    for (gchar** path = paths; *path; ++path) {
        // A bus holds only so many unanswered calls of one connection.
        while (pending.waiting >= maxCallsInFlight) g_main_context_iteration(context, TRUE);
        ++pending.waiting;
        g_dbus_connection_call(
            connection, name, *path, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes over the Call made for this request; the callback runs once per call, on
                // failure too, so each Call is freed exactly once.
                std::unique_ptr<Call> call(static_cast<Call*>(data));
                auto& state = *call->pending;
                // Counted down before any early return: a failed call that stayed in the count
                // would keep the final wait from ending.
                --state.waiting;
                GError* raw = nullptr;
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
                Error error(raw);
                // An error sent back over the bus leaves this path out of the map. A local one,
                // such as a time-out, is recorded and fails the whole lookup once all answers are
                // in.
                if (!reply) {
                    // An item deleted since the search is simply not there any more.
                    if (!(error && g_dbus_error_is_remote_error(error.get())))
                        state.failure = statusOf(error.get());
                    return;
                }
                GVariant* boxed = nullptr;
                g_variant_get(reply, "(v)", &boxed);
                const gchar* account = nullptr;
                // The variant may hold any type and the lookup is valid only on a dictionary, so
                // the type is checked first. "&s" borrows the string from `boxed`, which is why it
                // is copied into the map before the unref. An item without an account is left out.
                if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE("a{ss}")) &&
                    g_variant_lookup(boxed, "account", "&s", &account))
                    state.accounts.emplace(call->path, account);
                if (boxed) g_variant_unref(boxed);
                g_variant_unref(reply);
            },
            new Call{&pending, *path});
    }
    while (pending.waiting > 0) g_main_context_iteration(context, TRUE);
    // Popped before the reference is dropped, and only after the last answer, so no callback is
    // left pending on the context.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (pending.failure != SecretStatus::success) return std::unexpected(pending.failure);
    // A member of a local is not moved implicitly on return, so the move is spelled out to avoid
    // copying the map.
    return std::move(pending.accounts);
}

}  // namespace

std::expected<std::map<std::string, Bytes>, std::int32_t> LinuxSecretBackend::copyAll(
    const std::string& service) {
    auto connection = connect();
    if (!connection) return std::unexpected(connection.error());
    auto query = attributes(service, nullptr);
    gchar** unlockedRaw = nullptr;
    gchar** lockedRaw = nullptr;
    GError* raw = nullptr;
    // Returns paths already split into unlocked and locked, and creates no item objects.
    const bool searched = secret_service_search_for_dbus_paths_sync(
        connection->get(), schema(), query.get(), nullptr, &unlockedRaw, &lockedRaw, &raw);
    Error error(raw);
    Strv unlocked(unlockedRaw);
    Strv locked(lockedRaw);
    if (!searched) return std::unexpected(statusOf(error.get()));
    // The arrays end with a null entry, so a non-null first entry means at least one locked item,
    // and that fails the read.
    if (locked && locked.get()[0]) return std::unexpected(SecretStatus::interactionNotAllowed);
    std::map<std::string, Bytes> all;
    if (!unlocked || !unlocked.get()[0]) {
        const auto status = emptyAnswerStatus(connection->get());
        if (status != SecretStatus::itemNotFound) return std::unexpected(status);
        return all;
    }
    auto accounts = accountsOf(connection->get(), unlocked.get());
    if (!accounts) return std::unexpected(accounts.error());
    // connect() asked for no session, and secrets are transferred within one. `raw` is still null
    // here, since the search succeeded.
    if (!secret_service_ensure_session_sync(connection->get(), nullptr, &raw)) {
        Error failed(raw);
        return std::unexpected(statusOf(failed.get()));
    }
    Table secrets(secret_service_get_secrets_for_dbus_paths_sync(
        connection->get(), const_cast<const gchar**>(unlocked.get()), nullptr, &raw));
    Error failed(raw);
    if (!secrets) return std::unexpected(statusOf(failed.get()));
    // Joins the two answers by path. Paths that accountsOf() left out are skipped, even if their
    // secret was read.
    for (const auto& [path, account] : *accounts) {
        // Borrowed from `secrets`, which releases it; wrapping it in a Value would release it
        // twice.
        auto* value = static_cast<SecretValue*>(g_hash_table_lookup(secrets.get(), path.c_str()));
        // Locked meanwhile: the whole read fails, as a locked item does in every other read.
        if (!value) return std::unexpected(SecretStatus::interactionNotAllowed);
        gsize length = 0;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret_value_get(value, &length));
        // If two items carry the same account, the one whose path sorts last wins: with paths "/1"
        // and "/2" both for "work", the secret of "/2" is kept.
        all.insert_or_assign(account, Bytes(bytes, bytes + length));
    }
    return all;
}

std::shared_ptr<SecretBackend> makeSystemSecretBackend() {
    return std::make_shared<LinuxSecretBackend>();
}

}  // namespace duvela::platform
