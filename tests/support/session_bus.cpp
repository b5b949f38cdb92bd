/*
 * Runs dbus-daemon as a child process, takes the bus address from the first line it prints, and in
 * the destructor terminates and reaps it.
 */
#include "tests/support/session_bus.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

namespace vantrel::testing {

SessionBus::SessionBus() {
    gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>("--session"), const_cast<gchar*>("--nofork"),
                     const_cast<gchar*>("--print-address"), nullptr};
    int out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                  nullptr, nullptr, &pid_, nullptr, &out, nullptr, &error)) {
        ADD_FAILURE() << "dbus-daemon: " << error->message;
        g_error_free(error);
        return;
    }
    FILE* stream = fdopen(out, "r");
    char line[512] = {};
    // Blocks until the daemon has printed its address; if it exits without printing, the address
    // stays empty.
    if (std::fgets(line, sizeof line, stream) != nullptr) address_ = std::string(line, std::strcspn(line, "\n"));
    std::fclose(stream);
}

SessionBus::~SessionBus() {
    // After a failed spawn pid_ is still 0, and kill(0) would signal the test's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace vantrel::testing
