// A stand-in for the desktop portal on a test's private session bus: owns the portal's name,
// answers OpenURI with a request path and appends each URI it is given, one a line, to a file.
//   qvsso_standin_portal BUS_ADDRESS RECORD_FILE [--silent]
// With --silent it takes calls and never answers them (a portal that hangs). Prints "ready"
// once it owns the name; ends on SIGTERM or when the bus goes away.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* kIntrospection =
    "<node><interface name='org.freedesktop.portal.OpenURI'>"
    "<method name='OpenURI'><arg type='s' name='parent_window' direction='in'/>"
    "<arg type='s' name='uri' direction='in'/><arg type='a{sv}' name='options' direction='in'/>"
    "<arg type='o' name='handle' direction='out'/></method>"
    "</interface></node>";

struct State {
    std::string recordFile;
    bool silent = false;
    GMainLoop* loop = nullptr;
    GSList* unanswered = nullptr;  // the calls a silent portal holds
};

void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer data) {
    State* state = static_cast<State*>(data);
    if (std::strcmp(method, "OpenURI") != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    const gchar* parent = nullptr;
    const gchar* uri = nullptr;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&s&s@a{sv})", &parent, &uri, &options);
    if (FILE* out = std::fopen(state->recordFile.c_str(), "a")) {
        std::fprintf(out, "%s\n", uri);
        std::fclose(out);
    }
    g_variant_unref(options);
    if (state->silent) {
        state->unanswered = g_slist_prepend(state->unanswered, g_object_ref(invocation));
        return;
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/1_1/t"));
}

void OnNameAcquired(GDBusConnection*, const gchar*, gpointer) {
    std::printf("ready\n");
    std::fflush(stdout);
}

void OnNameLost(GDBusConnection*, const gchar*, gpointer data) {
    g_main_loop_quit(static_cast<State*>(data)->loop);
}

gboolean OnTerm(gpointer data) {
    g_main_loop_quit(static_cast<State*>(data)->loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BUS_ADDRESS RECORD_FILE [--silent]\n", argv[0]);
        return 2;
    }
    State state;
    state.recordFile = argv[2];
    state.silent = argc > 3 && std::strcmp(argv[3], "--silent") == 0;
    GError* e = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        argv[1],
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (bus == nullptr) {
        std::fprintf(stderr, "cannot connect: %s\n", e->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {nullptr}};
    if (g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable,
                                          &state, nullptr, &e) == 0) {
        std::fprintf(stderr, "cannot register: %s\n", e->message);
        return 1;
    }
    state.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, OnTerm, &state);
    g_bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE, OnNameAcquired,
                                 OnNameLost, &state, nullptr);
    g_main_loop_run(state.loop);
    g_slist_free_full(state.unanswered, g_object_unref);
    g_main_loop_unref(state.loop);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    return 0;
}
