#include "webservices/oidc/secrets/SecretServiceStore.h"

#include "webservices/oidc/secrets/SecretsInternal.h"

#include <libsecret/secret.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace Quorvane {
namespace Secrets {

using Internal::SetError;
using Internal::Wipe;

namespace {

constexpr const char* kContentType = "application/octet-stream";
constexpr const char* kCannotUse = "The Secret Service cannot be used: ";

std::atomic<int> stuckWorkers{0};

const SecretSchema* Schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = SecretServiceStore::kSchemaName;
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"issuer", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"subject", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// One blocking call on a worker thread. The worker owns this through a shared pointer, so that
// a caller that gave up on it leaves nothing dangling.
struct Call {
    GCancellable* cancellable = g_cancellable_new();
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;       // guarded by mutex
    bool abandoned = false;  // guarded by mutex
    // Written by the worker before `done`, read by the caller after it.
    bool ok = false;
    bool found = false;
    std::string secret;  // input of a store, output of a lookup
    std::string error;

    ~Call() {
        Wipe(&secret);
        g_object_unref(cancellable);
    }
};

// The session bus as GLib would find it, but without ever starting one (X11 autolaunch): a
// server must not leave a bus of its own behind.
bool SessionBusConfigured(std::string* reason) {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        struct stat info {};
        if (::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
            return true;
    }
    *reason = std::string("there is no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
    return false;
}

std::string SecondsText(int ms) {
    char text[32];
    std::snprintf(text, sizeof text, ms % 1000 == 0 ? "%.0f s" : "%.1f s", ms / 1000.0);
    return text;
}

// A GError of libsecret or GDBus as one sentence about the Secret Service.
std::string Explain(const GError* e, bool cancelledByLimit, int limitMs) {
    if (cancelledByLimit || g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
        g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
        return "the Secret Service did not answer within " + SecondsText(limitMs) +
               " (an unlock prompt may be waiting for an answer)";
    if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
        g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED) ||
        g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED) ||
        g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
        g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_FAILED))
        return "no Secret Service runs on the session bus";
    if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
        return "the keyring is locked and was not unlocked";
    if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT))
        return std::string("the Secret Service has no default keyring");
    if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED))
        return "the Secret Service denied access";
    return std::string("the Secret Service refused the request: ") +
           (e && e->message ? e->message : "no reason given");
}

// Runs `work` on a worker thread and waits at most `limitMs` for it, then cancels it and waits
// kCancelGraceMs more. False with the cause in `error` when it did not run or did not finish.
bool RunBounded(const std::shared_ptr<Call>& call, int limitMs, std::function<void(Call&)> work,
                std::string* error) {
    std::string noBus;
    if (!SessionBusConfigured(&noBus)) {
        SetError(error, noBus);
        return false;
    }
    if (stuckWorkers.load() >= SecretServiceStore::kMaxStuckWorkers) {
        SetError(error, std::string("the Secret Service has not answered earlier calls"));
        return false;
    }
    std::thread worker;
    try {
        worker = std::thread([call, work = std::move(work)] {
            work(*call);
            std::lock_guard<std::mutex> lock(call->mutex);
            call->done = true;
            if (call->abandoned)
                --stuckWorkers;
            call->finished.notify_all();
        });
    } catch (const std::system_error& e) {
        SetError(error, std::string("Cannot start a thread for the Secret Service call: ") + e.what());
        return false;
    }
    std::unique_lock<std::mutex> lock(call->mutex);
    bool done = call->finished.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return call->done; });
    if (!done) {
        g_cancellable_cancel(call->cancellable);
        done = call->finished.wait_for(lock, std::chrono::milliseconds(SecretServiceStore::kCancelGraceMs),
                                       [&] { return call->done; });
    }
    if (!done) {
        call->abandoned = true;
        ++stuckWorkers;
        lock.unlock();
        worker.detach();
        SetError(error, Explain(nullptr, true, limitMs));
        return false;
    }
    lock.unlock();
    worker.join();
    return true;
}

// RunBounded and its outcome: true when the work finished and succeeded, else false with
// `prefix` and the cause in `error`.
bool RunCall(const std::shared_ptr<Call>& call, int limitMs, std::function<void(Call&)> work,
             const std::string& prefix, std::string* error) {
    std::string cause;
    if (RunBounded(call, limitMs, std::move(work), &cause)) {
        if (call->ok)
            return true;
        cause = call->error;
    }
    SetError(error, prefix + cause);
    return false;
}

void TakeError(Call& call, GError* e, int limitMs) {
    call.error = Explain(e, g_cancellable_is_cancelled(call.cancellable), limitMs);
    g_clear_error(&e);
}

// In the worker: a connection to the service of its own, closed when the operation ends, so that
// nothing libsecret caches (the service's name owner, Locked properties) outlives one operation.
// The session bus first, so that its absence is told apart from the service's. Null with the
// cause in `call.error`.
SecretService* OpenService(Call& call, int limitMs) {
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, call.cancellable, &e);
    if (!bus) {
        call.error = g_cancellable_is_cancelled(call.cancellable)
                         ? Explain(e, true, limitMs)
                         : std::string("the session bus cannot be reached (") +
                               (e && e->message ? e->message : "no reason given") + ")";
        g_clear_error(&e);
        return nullptr;
    }
    g_object_unref(bus);
    SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                      SECRET_SERVICE_OPEN_SESSION, call.cancellable, &e);
    if (!service)
        TakeError(call, e, limitMs);
    return service;
}

GHashTable* AttributeTable(const SecretAttributes& attributes) {
    return secret_attributes_build(Schema(), "service", attributes.service.c_str(), "issuer",
                                   attributes.issuer.c_str(), "subject", attributes.subject.c_str(), nullptr);
}

bool HasServiceName(const SecretAttributes& attributes, std::string* error) {
    if (attributes.service.empty()) {
        SetError(error, "A secret needs a service name");
        return false;
    }
    return true;
}

std::string LabelOf(const SecretAttributes& attributes) {
    std::string label = "QvSSO " + attributes.service;
    if (!attributes.subject.empty())
        label += " for " + attributes.subject;
    if (!attributes.issuer.empty())
        label += " at " + attributes.issuer;
    return label;
}

// Asks the service: the collection and item objects that libsecret keeps may hold the Locked
// property of an earlier moment. `interface` is the object's Secret Service interface.
bool LockedNow(gpointer object, const char* interface, bool cached, GCancellable* cancellable) {
    GVariant* answer = g_dbus_proxy_call_sync(G_DBUS_PROXY(object), "org.freedesktop.DBus.Properties.Get",
                                              g_variant_new("(ss)", interface, "Locked"),
                                              G_DBUS_CALL_FLAGS_NONE, -1, cancellable, nullptr);
    if (!answer)
        return cached;
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    bool locked = cached;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        locked = g_variant_get_boolean(value) != FALSE;
    if (value)
        g_variant_unref(value);
    g_variant_unref(answer);
    return locked;
}

bool CollectionLocked(SecretCollection* collection, GCancellable* cancellable) {
    return LockedNow(collection, "org.freedesktop.Secret.Collection",
                     secret_collection_get_locked(collection) != FALSE, cancellable);
}

bool ItemLocked(SecretItem* item, GCancellable* cancellable) {
    return LockedNow(item, "org.freedesktop.Secret.Item", secret_item_get_locked(item) != FALSE, cancellable);
}

// In the worker: every item of the entry, unlocked. libsecret's own lookup and clear skip locked
// items and so would answer "not found" or "cleared" for an entry of a locked keyring; a search
// that asks for unlocking tells that apart. The caller releases `service` and `items`. False
// with the cause in `call.error`, and nothing to release.
bool Search(Call& call, const SecretAttributes& attributes, SecretSearchFlags extra, int limitMs,
            SecretService** service, GList** items) {
    *service = OpenService(call, limitMs);
    if (!*service)
        return false;
    GHashTable* table = AttributeTable(attributes);
    GError* e = nullptr;
    *items = secret_service_search_sync(
        *service, Schema(), table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extra), call.cancellable,
        &e);
    g_hash_table_unref(table);
    if (e) {
        TakeError(call, e, limitMs);
    } else {
        for (GList* i = *items; i && call.error.empty(); i = i->next) {
            if (ItemLocked(static_cast<SecretItem*>(i->data), call.cancellable))
                call.error = "the keyring is locked and was not unlocked";
        }
    }
    if (call.error.empty())
        return true;
    g_list_free_full(*items, g_object_unref);
    *items = nullptr;
    g_object_unref(*service);
    *service = nullptr;
    return false;
}

// Search, then `use` on the items (with `call.ok` set, for `use` to clear), then the release of
// the items and the service.
void WithItems(Call& call, const SecretAttributes& attributes, SecretSearchFlags extra, int limitMs,
               const std::function<void(GList* items)>& use) {
    SecretService* service = nullptr;
    GList* items = nullptr;
    if (!Search(call, attributes, extra, limitMs, &service, &items))
        return;
    call.ok = true;
    use(items);
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
}

}  // namespace

std::unique_ptr<SecretServiceStore> SecretServiceStore::Open(int limitMs, std::string* reason) {
    auto call = std::make_shared<Call>();
    const bool usable = RunCall(
        call, limitMs,
        [limitMs](Call& c) {
            SecretService* service = OpenService(c, limitMs);
            if (!service)
                return;
            GError* e = nullptr;
            SecretCollection* collection = secret_collection_for_alias_sync(
                service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c.cancellable, &e);
            if (!collection) {
                if (e)
                    TakeError(c, e, limitMs);
                else
                    c.error = "the Secret Service has no default keyring";
            } else if (CollectionLocked(collection, c.cancellable)) {
                GList* objects = g_list_append(nullptr, collection);
                const gint unlocked =
                    secret_service_unlock_sync(service, objects, c.cancellable, nullptr, &e);
                g_list_free(objects);
                if (e)
                    TakeError(c, e, limitMs);
                else if (unlocked <= 0)
                    c.error = "the default keyring is locked and was not unlocked";
                else
                    c.ok = true;
            } else {
                c.ok = true;
            }
            if (collection)
                g_object_unref(collection);
            g_object_unref(service);
        },
        std::string(), reason);
    if (!usable)
        return nullptr;
    return std::unique_ptr<SecretServiceStore>(new SecretServiceStore(limitMs));
}

bool SecretServiceStore::Store(const SecretAttributes& attributes, const std::string& secret,
                               std::string* error) {
    if (!HasServiceName(attributes, error))
        return false;
    auto call = std::make_shared<Call>();
    call->secret = secret;
    const int limit = limitMs;
    const bool ok = RunCall(
        call, limit,
        [attributes, limit](Call& c) {
            SecretService* service = OpenService(c, limit);
            if (!service)
                return;
            SecretValue* value =
                secret_value_new(c.secret.data(), static_cast<gssize>(c.secret.size()), kContentType);
            GHashTable* table = AttributeTable(attributes);
            GError* e = nullptr;
            c.ok = secret_service_store_sync(service, Schema(), table, SECRET_COLLECTION_DEFAULT,
                                             LabelOf(attributes).c_str(), value, c.cancellable, &e) != FALSE;
            g_hash_table_unref(table);
            secret_value_unref(value);
            g_object_unref(service);
            if (!c.ok)
                TakeError(c, e, limit);
        },
        kCannotUse, error);
    return ok;
}

LookupResult SecretServiceStore::Lookup(const SecretAttributes& attributes, std::string* secret,
                                        std::string* error) {
    secret->clear();
    if (!HasServiceName(attributes, error))
        return LookupResult::kError;
    auto call = std::make_shared<Call>();
    const int limit = limitMs;
    const bool ok = RunCall(
        call, limit,
        [attributes, limit](Call& c) {
            WithItems(c, attributes, SECRET_SEARCH_LOAD_SECRETS, limit, [&c](GList* items) {
                for (GList* i = items; i && !c.found; i = i->next) {
                    if (SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(i->data))) {
                        gsize length = 0;
                        const gchar* bytes = secret_value_get(value, &length);
                        c.secret.assign(bytes, length);
                        c.found = true;
                        secret_value_unref(value);
                    }
                }
                if (items && !c.found) {
                    c.ok = false;
                    c.error = "the keyring did not hand out the secret";
                }
            });
        },
        kCannotUse, error);
    if (!ok)
        return LookupResult::kError;
    if (!call->found)
        return LookupResult::kNotFound;
    *secret = call->secret;
    return LookupResult::kFound;
}

bool SecretServiceStore::Clear(const SecretAttributes& attributes, std::string* error) {
    if (!HasServiceName(attributes, error))
        return false;
    auto call = std::make_shared<Call>();
    const int limit = limitMs;
    const bool ok = RunCall(
        call, limit,
        [attributes, limit](Call& c) {
            WithItems(c, attributes, SECRET_SEARCH_NONE, limit, [&c, limit](GList* items) {
                for (GList* i = items; i && c.ok; i = i->next) {
                    GError* e = nullptr;
                    if (!secret_item_delete_sync(static_cast<SecretItem*>(i->data), c.cancellable, &e)) {
                        c.ok = false;
                        TakeError(c, e, limit);
                    }
                }
            });
        },
        kCannotUse, error);
    return ok;
}

}  // namespace Secrets
}  // namespace Quorvane
