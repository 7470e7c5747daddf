// A StatusNotifierWatcher with one host, as a desktop's panel provides it: owns
// org.kde.StatusNotifierWatcher on the session bus, takes the items' registrations and prints
// "registered <service><path>" for each; "ready" once the name is owned.
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>

// Parsed once in main; on_bus registers the first interface of this XML, so the vtable below
// answers exactly these members. Both methods take a single string, which is why on_call can
// unpack "(&s)" before it looks at the method name.
static const char introspection[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// Owned copies of every registered item, in arrival order, freed by g_free; on_call appends to it
// and on_get reads it, and the shown code removes nothing from it.
static GPtrArray* items;

static void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* iface,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    (void)path; (void)data;
    const gchar* argument = NULL;
    // "&s" borrows the string from parameters instead of copying it, so argument lives only as
    // long as this call; the item is copied before it is stored.
    g_variant_get(parameters, "(&s)", &argument);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        // An item names its object path (its service is the sender) or its bus name.
        gchar* item = argument[0] == '/' ? g_strconcat(sender, argument, NULL) : g_strdup(argument);
        g_ptr_array_add(items, item);
        // The flush lets a test reading a pipe see each line as it happens, not when stdio's
        // buffer fills.
        printf("registered %s\n", item);
        fflush(stdout);
        g_dbus_connection_emit_signal(bus, NULL, "/StatusNotifierWatcher", iface, "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", item), NULL);
    }
    // Every method, host registration included, gets an empty reply; an unanswered call would
    // leave the caller waiting until its timeout.
    g_dbus_method_invocation_return_value(invocation, NULL);
}

static GVariant* on_get(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* iface,
                        const gchar* name, GError** error, gpointer data) {
    (void)bus; (void)sender; (void)path; (void)iface; (void)error; (void)data;
    // Any property name not matched here falls through to the item list.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    // Duplicates are listed as often as they were registered.
    for (guint i = 0; i < items->len; ++i) g_variant_builder_add(&list, "s", g_ptr_array_index(items, i));
    return g_variant_builder_end(&list);
}

static const GDBusInterfaceVTable vtable = {on_call, on_get, NULL, {0}};

static void on_bus(GDBusConnection* bus, const gchar* name, gpointer data) {
    (void)name;
    GDBusNodeInfo* node = data;
    // The bus-acquired callback runs before the name is acquired, so the object is already
    // exported when "ready" is printed.
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, NULL, NULL, NULL);
}

static void on_name(GDBusConnection* bus, const gchar* name, gpointer data) {
    (void)bus; (void)name; (void)data;
    printf("ready\n");
    fflush(stdout);
}

static void on_lost(GDBusConnection* bus, const gchar* name, gpointer data) {
    (void)bus; (void)data;
    fprintf(stderr, "cannot own %s\n", name);
    // The nonzero exit lets the test see a failed start, for example when another watcher already
    // holds the name.
    exit(1);
}

int main(void) {
    items = g_ptr_array_new_with_free_func(g_free);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, NULL);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                   on_lost, node, NULL);
    // The loop never quits; the process ends through on_lost or a signal.
    g_main_loop_run(g_main_loop_new(NULL, FALSE));
    return 0;
}
