// Shared pieces of the desktop-service tests: environment changes undone at
// the end of a test, executable scripts that stand in for desktop programs, a
// private session bus of our own, and fake D-Bus services on it.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/patience.hpp"
#include "support/testdata.hpp"

extern char** environ;

namespace vtr::testing {

// Sets or removes environment variables and restores them when it goes away.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        if (saved_.count(name)) return;
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// Writes an executable shell script.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

// A session bus of our own: dbus-daemon with a configuration that starts no
// services, so only the fakes a test runs answer on it. Its address is the
// session bus address while it lives. A missing dbus-daemon fails the test.
class PrivateBus {
public:
    PrivateBus() {
        write_file(dir_ / "bus.conf",
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n"
                   "  <type>session</type>\n"
                   "  <listen>unix:dir=" + dir_.path().string() + "</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n");
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
        char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(config.c_str()),
                        const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
        const int spawned = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            pid_ = -1;
            ADD_FAILURE() << "dbus-daemon cannot start (install the dbus-daemon package): " << spawned;
            throw std::runtime_error("no dbus-daemon");
        }
        std::string address;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(out[0]);
        if (address.empty()) throw std::runtime_error("dbus-daemon printed no address");
        env_.set("DBUS_SESSION_BUS_ADDRESS", address);
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status;
            ::waitpid(pid_, &status, 0);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

private:
    TempDir dir_;
    ScopedEnv env_;
    pid_t pid_ = -1;
};

// A D-Bus service on its own connection, thread and main context: owns `name`
// and answers method calls on one object through `handler`, which runs on the
// service thread. An empty `xml` exports no object at all.
class FakeService {
public:
    using Handler = std::function<void(GDBusConnection*, GDBusMethodInvocation*, const std::string& sender,
                                       const std::string& method, GVariant* parameters)>;

    FakeService(const char* name, const char* path, const char* xml, Handler handler)
        : handler_(std::move(handler)), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection_ == nullptr) throw std::runtime_error(error->message);
        if (xml[0] != '\0') {
            node_ = g_dbus_node_info_new_for_xml(xml, &error);
            if (node_ == nullptr) throw std::runtime_error(error->message);
            static const GDBusInterfaceVTable vtable{&FakeService::on_call, nullptr, nullptr, {}};
            g_main_context_push_thread_default(context_);
            registration_ = g_dbus_connection_register_object(connection_, path, node_->interfaces[0], &vtable,
                                                              this, nullptr, &error);
            g_main_context_pop_thread_default(context_);
            if (registration_ == 0) throw std::runtime_error(error->message);
        }
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (reply == nullptr) throw std::runtime_error(error->message);
        g_variant_unref(reply);
        thread_ = std::thread([this] { g_main_loop_run(loop_); });
    }

    ~FakeService() { stop(); }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // Leaves the bus: the service's name loses its owner.
    void stop() {
        if (!thread_.joinable()) return;
        // Quit from inside the loop, so a loop that has not started yet still ends.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit, [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_, nullptr);
        g_source_attach(quit, context_);
        g_source_unref(quit);
        thread_.join();
        if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        if (node_ != nullptr) g_dbus_node_info_unref(node_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

private:
    static void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer self) {
        static_cast<FakeService*>(self)->handler_(connection, invocation, sender, method, parameters);
    }

    Handler handler_;
    GMainContext* context_;
    GMainLoop* loop_;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint registration_ = 0;
    std::thread thread_;
};

// Values handed from a service thread to the test, awaited with a time limit.
template <class T>
class Inbox {
public:
    void put(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
        ready_.notify_all();
    }
    // The n-th value, waiting for it up to testing::kPatience.
    std::optional<T> wait(std::size_t n = 0) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, kPatience, [&] { return values_.size() > n; })) return std::nullopt;
        return values_[n];
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return values_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<T> values_;
};

}  // namespace vtr::testing
