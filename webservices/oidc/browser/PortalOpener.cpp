/*
 * Asks the desktop portal over D-Bus to open a URL, using blocking GDBus calls on a connection
 * made for that one request. Open runs in stages: connect, ask the bus whether the portal's name
 * is owned or can be activated, then send the request. A failed stage fills the caller's error,
 * and the later ones are skipped. One limit covers all stages, kept by a watchdog thread that
 * cancels them and by a time-out computed for each call.
 */
#include "webservices/oidc/browser/PortalOpener.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace Quorvane {
namespace WebServices {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kOpenUriInterface = "org.freedesktop.portal.OpenURI";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

using Clock = std::chrono::steady_clock;

// Cancels `cancellable` when the limit passes before Stop(): connecting honours the
// cancellable, the calls their own time-outs as well.
class Watchdog {
public:
    Watchdog(GCancellable* cancellable, int64_t limitMs)
        : thread([this, cancellable, limitMs] {
              std::unique_lock<std::mutex> lock(mutex);
              // The predicate is tested before sleeping, so a stop that comes before the thread
              // reaches this wait is still seen. A false result means the limit ran out with
              // `stopped` still false.
              if (!changed.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return stopped; }))
                  g_cancellable_cancel(cancellable);
          }) {}
    // The thread uses the cancellable through a bare pointer, so it is joined here; Open ends the
    // watchdog's scope before it releases the cancellable.
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            stopped = true;
        }
        changed.notify_all();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
    std::thread thread;  // last: starts once the members above exist
};

// A watchdog cancellation and a GIO time-out both mean that time ran out, so they share one text:
// a limit of 3000 gives "no answer within 3000 ms". Other errors keep GLib's message, and a null
// error is accepted.
std::string Reason(GError* e, bool cancelled, int64_t limitMs) {
    if (cancelled || (e != nullptr && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)))
        return "no answer within " + std::to_string(limitMs) + " ms";
    return e != nullptr && e->message != nullptr ? std::string(e->message) : std::string("no reason given");
}

}  // namespace

PortalOpener::PortalOpener(std::string address, int64_t limit) : busAddress(std::move(address)), limitMs(limit) {}

std::string PortalOpener::SessionBusAddress() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && address[0] != '\0')
        return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset or relative directory is ignored. With /run/user/1000 the candidate is
    // /run/user/1000/bus, which gives unix:path=/run/user/1000/bus if it is a socket.
    if (runtime == nullptr || runtime[0] != '/')
        return std::string();
    const std::string socket = std::string(runtime) + "/bus";
    struct stat info {};
    if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return std::string();
    // A D-Bus address escapes what is not a plain path character.
    char* escaped = g_dbus_address_escape_value(socket.c_str());
    const std::string result = std::string("unix:path=") + escaped;
    g_free(escaped);
    return result;
}

bool PortalOpener::Open(const std::string& url, std::string& error) {
    if (busAddress.empty()) {
        error = "no session bus";
        return false;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    auto remaining = [&deadline] {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Kept at 1 or more because GDBus reads a time-out of -1 as its own default, which could
        // outlast the deadline. With 40 ms left this gives 40; 5 ms past the deadline it gives 1.
        return static_cast<gint>(left > 1 ? left : 1);
    };
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* bus = nullptr;
    GError* e = nullptr;
    bool opened = false;
    {
        Watchdog watchdog(cancellable, limitMs);
        // The message-bus flag makes GDBus register the connection with the bus, which has to
        // happen before the bus serves the calls below.
        bus = g_dbus_connection_new_for_address_sync(
            busAddress.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable, &e);
        if (bus == nullptr) {
            error = "the session bus cannot be reached (" + Reason(e, g_cancellable_is_cancelled(cancellable), limitMs) +
                    ")";
        }
        // Owned now, or startable by the bus: otherwise there is no portal to ask.
        bool available = false;
        if (bus != nullptr) {
            GVariant* owned = g_dbus_connection_call_sync(bus, kBusName, kBusPath, kBusName, "NameHasOwner",
                                                          g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(b)"),
                                                          G_DBUS_CALL_FLAGS_NONE, remaining(), cancellable, &e);
            if (owned != nullptr) {
                gboolean has = FALSE;
                g_variant_get(owned, "(b)", &has);
                available = has != FALSE;
                g_variant_unref(owned);
            }
            // The second question is asked only after a plain "no": once e is set, GLib must not
            // be handed it again for another call.
            if (!available && e == nullptr) {
                GVariant* names = g_dbus_connection_call_sync(
                    bus, kBusName, kBusPath, kBusName, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"),
                    G_DBUS_CALL_FLAGS_NONE, remaining(), cancellable, &e);
                if (names != nullptr) {
                    GVariantIter* iter = nullptr;
                    const gchar* name = nullptr;
                    g_variant_get(names, "(as)", &iter);
                    // The "&s" format borrows each name from the variant, so leaving the loop
                    // early on a match leaves no string to free.
                    while (!available && g_variant_iter_loop(iter, "&s", &name))
                        available = g_strcmp0(name, kPortalName) == 0;
                    g_variant_iter_free(iter);
                    g_variant_unref(names);
                }
            }
            if (e != nullptr) {
                error = "the session bus did not answer (" +
                        Reason(e, g_cancellable_is_cancelled(cancellable), limitMs) + ")";
            } else if (!available) {
                error = "no desktop portal on the session bus";
            }
        }
        if (bus != nullptr && available && e == nullptr) {
            GVariantBuilder options;
            // The request's signature demands an options dictionary even when there are no
            // options. g_variant_new consumes the builder, so it is not cleared here.
            g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
            GVariant* answer = g_dbus_connection_call_sync(
                bus, kPortalName, kPortalPath, kOpenUriInterface, "OpenURI",
                g_variant_new("(ssa{sv})", "", url.c_str(), &options), G_VARIANT_TYPE("(o)"),
                G_DBUS_CALL_FLAGS_NONE, remaining(), cancellable, &e);
            if (answer != nullptr) {
                opened = true;
                g_variant_unref(answer);
            } else {
                error = "the portal refused or did not answer (" +
                        Reason(e, g_cancellable_is_cancelled(cancellable), limitMs) + ")";
            }
        }
    }
    g_clear_error(&e);
    if (bus != nullptr) {
        // Closed without waiting: the answer is in, nothing more is sent.
        g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
        g_object_unref(bus);
    }
    g_object_unref(cancellable);
    return opened;
}

}  // namespace WebServices
}  // namespace Quorvane
