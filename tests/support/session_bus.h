#pragma once
// A private session bus (dbus-daemon --session), as a desktop session has one,
// ended with this object.
#include <glib.h>

#include <string>

namespace vantrel::testing {

class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // For DBUS_SESSION_BUS_ADDRESS; empty when the bus could not be started.
    const std::string& address() const { return address_; }

private:
    GPid pid_ = 0;
    std::string address_;
};

}  // namespace vantrel::testing
