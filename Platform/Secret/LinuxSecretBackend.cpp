#include "Platform/Secret/LinuxSecretBackend.h"

#include <libsecret/secret.h>

#include <memory>

namespace duvela::platform {

namespace {

const SecretSchema* schema() {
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
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using Error = std::unique_ptr<GError, ErrorFree>;
using Service = std::unique_ptr<SecretService, ObjectUnref>;
using Collection = std::unique_ptr<SecretCollection, ObjectUnref>;
using Table = std::unique_ptr<GHashTable, TableUnref>;
using Value = std::unique_ptr<SecretValue, ValueUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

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
    Service service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
    Error error(raw);
    if (!service)
        return std::unexpected(error ? statusOf(error.get()) : SecretStatus::notAvailable);
    return service;
}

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
    const auto flags = static_cast<SecretSearchFlags>(
        SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
    ItemList items(
        secret_service_search_sync(service, schema(), query.get(), flags, nullptr, &raw));
    Error error(raw);
    if (error) return std::unexpected(statusOf(error.get()));
    return items;
}

enum class DefaultCollection { unlocked, locked, missing, unreachable };

std::pair<DefaultCollection, std::int32_t> defaultCollection(SecretService* service) {
    GError* raw = nullptr;
    Collection collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_NONE, nullptr, &raw));
    Error error(raw);
    if (error) return {DefaultCollection::unreachable, statusOf(error.get())};
    if (!collection) return {DefaultCollection::missing, SecretStatus::notAvailable};
    if (secret_collection_get_locked(collection.get()))
        return {DefaultCollection::locked, SecretStatus::interactionNotAllowed};
    return {DefaultCollection::unlocked, SecretStatus::success};
}

// Whether an empty answer can be trusted: a locked default collection hides its items.
std::int32_t emptyAnswerStatus(SecretService* service) {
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
    Service connection;
    ItemList items;
};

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

Value secretValue(const Bytes& data) {
    return Value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                  static_cast<gssize>(data.size()), "application/octet-stream"));
}

}  // namespace

std::expected<Bytes, std::int32_t> LinuxSecretBackend::copyData(const std::string& service,
                                                                const std::string& account) {
    auto connection = connect();
    if (!connection) return std::unexpected(connection.error());
    auto items = search(connection->get(), service, &account, true);
    if (!items) return std::unexpected(items.error());
    if (!*items) return std::unexpected(emptyAnswerStatus(connection->get()));
    auto* item = SECRET_ITEM(items->get()->data);
    if (secret_item_get_locked(item)) return std::unexpected(SecretStatus::interactionNotAllowed);
    Value value(secret_item_get_secret(item));
    if (!value) return std::unexpected(SecretStatus::interactionNotAllowed);
    gsize length = 0;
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
    if (!*items) {
        const auto status = emptyAnswerStatus(connection->get());
        if (status != SecretStatus::itemNotFound) return std::unexpected(status);
        return std::vector<SecretItemAttributes>{};
    }
    if (anyLocked(items->get())) return std::unexpected(SecretStatus::interactionNotAllowed);
    std::vector<SecretItemAttributes> result;
    for (GList* node = items->get(); node; node = node->next) {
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
    if (accessibility) {
        Table table(secret_item_get_attributes(item));
        Table changed(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
        GHashTableIter iter;
        gpointer key;
        gpointer val;
        g_hash_table_iter_init(&iter, table.get());
        while (g_hash_table_iter_next(&iter, &key, &val))
            g_hash_table_insert(changed.get(), g_strdup(static_cast<const char*>(key)),
                                g_strdup(static_cast<const char*>(val)));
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
    if (*items) return SecretStatus::duplicateItem;
    // Storing into a locked or missing collection would ask for a prompt that nobody can answer.
    if (const auto [state, status] = defaultCollection(connection->get());
        state != DefaultCollection::unlocked)
        return status;
    auto table = attributes(service, &account);
    g_hash_table_insert(table.get(), const_cast<char*>("accessibility"),
                        const_cast<char*>(accessibility.c_str()));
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
    return SecretStatus::success;
}

std::expected<std::map<std::string, Bytes>, std::int32_t> LinuxSecretBackend::copyAll(
    const std::string& service) {
    auto connection = connect();
    if (!connection) return std::unexpected(connection.error());
    auto items = search(connection->get(), service, nullptr, true);
    if (!items) return std::unexpected(items.error());
    std::map<std::string, Bytes> all;
    if (!*items) {
        const auto status = emptyAnswerStatus(connection->get());
        if (status != SecretStatus::itemNotFound) return std::unexpected(status);
        return all;
    }
    if (anyLocked(items->get())) return std::unexpected(SecretStatus::interactionNotAllowed);
    for (GList* node = items->get(); node; node = node->next) {
        auto* item = SECRET_ITEM(node->data);
        Table table(secret_item_get_attributes(item));
        const auto* account = static_cast<const char*>(g_hash_table_lookup(table.get(), "account"));
        if (!account) continue;
        Value value(secret_item_get_secret(item));
        if (!value) return std::unexpected(SecretStatus::interactionNotAllowed);
        gsize length = 0;
        const auto* bytes =
            reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
        all.insert_or_assign(account, Bytes(bytes, bytes + length));
    }
    return all;
}

std::shared_ptr<SecretBackend> makeSystemSecretBackend() {
    return std::make_shared<LinuxSecretBackend>();
}

}  // namespace duvela::platform
