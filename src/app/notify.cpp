/*
 * Shows desktop notifications over the session D-Bus without making the caller wait for the
 * service. A toast goes to the registered recorder if there is one; otherwise a detached thread
 * sends it on its own connection. Failures to start the thread, connect or deliver are dropped
 * silently.
 */
#include "app/notify.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace vtr::notify {

namespace {

// Guards the pointer below and is held while a toast is appended, so a recorder's destructor waits
// for that append to finish. Where both locks are needed, this one is taken before the recorder's
// own.
std::mutex g_recorder_mutex;
ToastRecorder* g_recorder = nullptr;

// Sends the notification and waits for the service's answer, which is ignored.
void send(const Toast& toast) {
    // A private connection of our own: the shared session connection would end
    // the process when the bus goes away.
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        g_error_free(error);
        return;
    }
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // Freed before the check, so the failure path needs no second release.
    g_free(address);
    if (connection == nullptr) {
        g_error_free(error);
        return;
    }

    // Exactly these fields: no actions, no urgency, the service's own timeout.
    const std::string summary = "Vantorell Renderer: " + toast.title;
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("vantorell-renderer"));
    // The value starts with a floating reference, which the call below takes over, so it is not
    // released here.
    GVariant* parameters = g_variant_new("(susss@as@a{sv}i)", "Vantorell Renderer", 0u, "vantorell-renderer",
                                         summary.c_str(), toast.body.c_str(), g_variant_new_strv(nullptr, 0),
                                         g_variant_builder_end(&hints), -1);
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.Notifications",
                                                  "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                  "Notify", parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                  &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
    } else {
        g_error_free(error);
    }
    // Reached whether or not the service answered, since a failed call still leaves a connection
    // to close.
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
}

}  // namespace

void show(Toast toast) {
    {
        std::lock_guard lock(g_recorder_mutex);
        if (g_recorder != nullptr) {
            std::lock_guard record(g_recorder->mutex_);
            g_recorder->toasts_.push_back(std::move(toast));
            return;
        }
    }
    try {
        // The thread owns its copy of the toast, because show may return before it is sent.
        std::thread([toast = std::move(toast)]() {
            // The kernel keeps 15 bytes of a thread name: "render-notifica".
            char name[16] = {};
            std::string_view full = "render-notification";
            // Copying at most 15 characters into the zeroed array leaves the terminating null in
            // place.
            full.copy(name, sizeof name - 1);
            ::pthread_setname_np(::pthread_self(), name);
            send(toast);
        }).detach();
    } catch (const std::system_error&) {
        // No thread, no notification.
    }
}

ToastRecorder::ToastRecorder() {
    std::lock_guard lock(g_recorder_mutex);
    g_recorder = this;
}

ToastRecorder::~ToastRecorder() {
    std::lock_guard lock(g_recorder_mutex);
    // A newer recorder may have taken over, and destroying an older one must not unregister it. An
    // earlier recorder is not restored.
    if (g_recorder == this) g_recorder = nullptr;
}

// Returns a copy made under the lock, so the caller can read it while other threads keep adding
// toasts.
std::vector<Toast> ToastRecorder::toasts() const {
    std::lock_guard lock(mutex_);
    return toasts_;
}

}  // namespace vtr::notify
