#pragma once

// Whole-machine routing as the tunnel asks for it. The host writes the container's
// "whole-machine" file when the user chose "Whole machine":
//     on
//     kill_switch on          (optional)
//     dns 8.8.8.8:53          (optional: where DNS queries go through the node)
// The tunnel then asks the privileged helper (tarnfly-netd, on the system bus) to route
// the machine to its port, and to take routing down when it stops. The helper watches the
// tunnel and takes routing down itself when the tunnel ends any other way.

#include <asio/ip/udp.hpp>

#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace tarnfly::tunnel {

inline constexpr const char *kWholeMachineFileName = "whole-machine";

struct WholeMachineSettings {
    bool killSwitch = false;
    asio::ip::udp::endpoint dns{asio::ip::make_address_v4("8.8.8.8"), 53};
};

// None when the file is missing or does not start with "on"; `error` is set when it is
// malformed (then routing must not go up half-understood).
std::optional<WholeMachineSettings> parseWholeMachine(const std::string &text, std::string &error);

class WholeMachine {
public:
    ~WholeMachine();
    // Asks the helper; false with its reason (or the bus's).
    bool up(uint16_t port, const std::string &node, bool killSwitch, std::string &error);
    // Asks the helper to take routing down (the kill switch's block included).
    void down();
    // Tells the helper nothing: the process is going away in a way the helper sees (it
    // keeps the kill switch's block then).
    void leave();
    // The same request for a tunnel that is no longer running ("disconnect" after the
    // tunnel died under the kill switch).
    static bool release(std::string &error);

private:
    GDBusConnection *bus_ = nullptr;
    bool isUp_ = false;
};

} // namespace tarnfly::tunnel
