// vantrel-update-waiter: the waiting program of the Linux install (see
// updates/linux_hand_off.h). Started by the application only.
#include <span>

#include "updates/linux_hand_off.h"

int main(int argc, char** argv) {
    return vantrel::updates::run_hand_off_waiter(
        std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
}
