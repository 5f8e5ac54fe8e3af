/*
 * Stores, reads and deletes secrets in the desktop's Secret Service through libsecret, without
 * ever showing a dialog. Each operation opens its own Session, builds an attribute table and looks
 * items up through findItem. The session uses a SecretService subclass whose prompt handlers fail,
 * so a request that needs the user ends in an error. Failures surface as SecretServiceError, while
 * a missing item is an empty result for read and nothing to do for remove.
 */
#include "platform/secrets/secret_service.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace tovrelin::secrets {

namespace {

// A SecretService whose prompts all fail at once: libsecret would otherwise show an unlock or
// create-collection dialog whenever the service answers a request with a prompt.
struct QuietService {
    ::SecretService parent;
};
// Extends the parent's class structure so that the prompt entries can be replaced for this type
// alone.
struct QuietServiceClass {
    ::SecretServiceClass parent;
};

// Returning null with the error set is how GLib reports failure, so the calling libsecret
// operation fails instead of waiting for an answer.
GVariant* quietPromptSync(::SecretService*, SecretPrompt*, GCancellable*, const GVariantType*, GError** error) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "user interaction is not allowed");
    return nullptr;
}

// The error is delivered through the callback, as an asynchronous caller expects. The task keeps
// itself alive until then, so the local reference can be dropped at once.
void quietPromptAsync(::SecretService* self, SecretPrompt*, const GVariantType*, GCancellable* cancellable,
                      GAsyncReadyCallback callback, gpointer userData) {
    GTask* task = g_task_new(self, cancellable, callback, userData);
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "user interaction is not allowed");
    g_object_unref(task);
}

// Yields null and hands over the error that quietPromptAsync stored in the task.
GVariant* quietPromptFinish(::SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

// The three handlers must be replaced together: the finish function unpacks the GTask that the
// async one creates.
void quietServiceClassInit(gpointer klass, gpointer) {
    auto* serviceClass = static_cast<SecretServiceClass*>(klass);
    serviceClass->prompt_sync = quietPromptSync;
    serviceClass->prompt_async = quietPromptAsync;
    serviceClass->prompt_finish = quietPromptFinish;
}

// A GType name can be registered once per process, so the static local keeps the result for later
// sessions.
GType quietServiceType() {
    static const GType type = [] {
        GTypeInfo info{};
        info.class_size = sizeof(QuietServiceClass);
        info.class_init = quietServiceClassInit;
        info.instance_size = sizeof(QuietService);
        return g_type_register_static(SECRET_TYPE_SERVICE, "TovrelinQuietSecretService", &info, GTypeFlags(0));
    }();
    return type;
}

struct Unref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// Owns the GError of one GLib call. Use a fresh holder for each call that may fail, since GLib
// expects the error pointer to be null on entry. The message is copied into the exception before
// unwinding frees the error.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    [[noreturn]] void fail(const std::string& what) const {
        throw SecretServiceError(what + (error ? std::string(": ") + error->message : std::string()));
    }
};

// Prefers the explicit variable, then looks for a socket in the runtime directory: with
// XDG_RUNTIME_DIR=/run/user/1000 and a socket at /run/user/1000/bus it gives
// "unix:path=/run/user/1000/bus". Unset and empty variables are treated alike.
std::optional<std::string> sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::string path = std::string(runtime) + "/bus";
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
    }
    return std::nullopt;
}

// The session's Secret Service, opened without autolaunching a bus, and on a connection whose
// loss does not end the process (GLib's default for the shared session connection).
class Session {
public:
    Session() {
        // Must come before g_bus_get_sync, which may try to launch a bus when it finds no address.
        // The address itself is not used, just its presence.
        if (!sessionBusAddress()) throw SecretServiceError("no session bus");
        ErrorHolder e;
        connection_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e.error));
        if (!connection_) e.fail("cannot connect to the session bus");
        // This is the process-wide shared connection, so the setting also affects its other users.
        // Holding the reference keeps that same connection in place for the open call below.
        g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
        ErrorHolder s;
        // Opening creates a separate instance of the quiet type, where secret_service_get_sync
        // would return the shared default service. The transfer session is negotiated here, so a
        // failure shows up before any item is touched.
        service_.reset(
            secret_service_open_sync(quietServiceType(), nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &s.error));
        if (!service_) s.fail("the Secret Service cannot be used");
    }

    ::SecretService* service() const { return service_.get(); }

private:
    Ref<GDBusConnection> connection_;  // declared first: released after the service
    Ref<::SecretService> service_;
};

// The table owns duplicates of the strings, and the caller owns the table. An attribute itself
// named "xdg:schema" would replace the schema name, as it is inserted later.
GHashTable* attributeTable(const SecretService::Attributes& attributes) {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    // The libsecret calls here pass a null schema, so the schema name has to travel as an ordinary
    // attribute to limit matches.
    g_hash_table_insert(table, g_strdup("xdg:schema"), g_strdup(SecretService::schemaName));
    for (const auto& [key, value] : attributes)
        g_hash_table_insert(table, g_strdup(key.c_str()), g_strdup(value.c_str()));
    return table;
}

struct TableHolder {
    GHashTable* table;
    ~TableHolder() { g_hash_table_unref(table); }
};

// The first item with these attributes, locked or not.
Ref<SecretItem> findItem(const Session& session, GHashTable* attributes) {
    ErrorHolder e;
    // Without search flags nothing is unlocked and no secret is loaded, which is why callers check
    // the lock and read loads the secret itself.
    GList* items =
        secret_service_search_sync(session.service(), nullptr, attributes, SECRET_SEARCH_NONE, nullptr, &e.error);
    // An empty GList is a null pointer, so the error and not the list tells failure from no match.
    if (e.error) e.fail("cannot search the Secret Service");
    Ref<SecretItem> first;
    for (GList* item = items; item; item = item->next) {
        if (!first) {
            // The list hands over a reference to each item. With three results the first is kept
            // and the other two are released; g_list_free then frees just the nodes.
            first.reset(static_cast<SecretItem*>(item->data));
        } else {
            g_object_unref(item->data);
        }
    }
    g_list_free(items);
    return first;
}

}  // namespace

// Nothing found gives nullopt, whereas a locked item throws, so callers can tell an absent secret
// from an unreachable one.
std::optional<Bytes> SecretService::read(const Attributes& attributes) const {
    Session session;
    TableHolder table{attributeTable(attributes)};
    Ref<SecretItem> item = findItem(session, table.table);
    if (!item) return std::nullopt;
    if (secret_item_get_locked(item.get())) throw SecretServiceError("the keyring is locked");
    ErrorHolder e;
    if (!secret_item_load_secret_sync(item.get(), nullptr, &e.error)) e.fail("cannot read the secret");
    SecretValue* value = secret_item_get_secret(item.get());
    if (!value) throw SecretServiceError("the item holds no secret");
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // The data belongs to the SecretValue, so it is copied before the value is released.
    Bytes bytes(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
    secret_value_unref(value);
    return bytes;
}

// Updates a matching item in place, or creates one in the default collection. The label is applied
// on creation alone; replacing a secret leaves the old label.
void SecretService::write(const Attributes& attributes, const std::string& label, ByteView secret) const {
    Session session;
    TableHolder table{attributeTable(attributes)};
    // The explicit length lets the secret contain zero bytes.
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()), gssize(secret.size()),
                                          "application/octet-stream");
    // Releases the value on the early return and on each throw below.
    struct ValueHolder {
        SecretValue* value;
        ~ValueHolder() { secret_value_unref(value); }
    } valueHolder{value};

    if (Ref<SecretItem> item = findItem(session, table.table)) {
        if (secret_item_get_locked(item.get())) throw SecretServiceError("the keyring is locked");
        ErrorHolder e;
        if (!secret_item_set_secret_sync(item.get(), value, nullptr, &e.error)) e.fail("cannot replace the secret");
        return;
    }

    ErrorHolder c;
    Ref<SecretCollection> collection(secret_collection_for_alias_sync(session.service(), SECRET_COLLECTION_DEFAULT,
                                                                      SECRET_COLLECTION_NONE, nullptr, &c.error));
    // A missing default alias can give null without an error; the message then has no suffix.
    if (!collection) c.fail("the keyring has no default collection");
    if (secret_collection_get_locked(collection.get())) throw SecretServiceError("the keyring is locked");
    ErrorHolder e;
    Ref<SecretItem> created(secret_item_create_sync(collection.get(), nullptr, table.table, label.c_str(), value,
                                                    SECRET_ITEM_CREATE_NONE, nullptr, &e.error));
    if (!created) e.fail("cannot store the secret");
}

// Searches again after each deletion until nothing matches, so duplicates go too: two matches take
// three searches. If a deletion fails, the loop ends with an exception and earlier deletions
// stand.
void SecretService::remove(const Attributes& attributes) const {
    Session session;
    TableHolder table{attributeTable(attributes)};
    while (Ref<SecretItem> item = findItem(session, table.table)) {
        ErrorHolder e;
        if (!secret_item_delete_sync(item.get(), nullptr, &e.error)) e.fail("cannot delete the secret");
    }
}

}  // namespace tovrelin::secrets
