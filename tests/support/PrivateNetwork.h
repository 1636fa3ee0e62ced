// A network of the test program's own. A test program linked with `duvela_private_network`
// (tests/support/network/) enters a new network namespace before main, while it has no thread and
// no socket yet, so the test and every program it starts (they inherit it) bind their ports where
// nothing else on the machine can hold them: a running Duvela on its fixed ports, a second
// checkout's tests, the suite's other tests running beside it. Inside, loopback is up and one
// private address other than loopback sits on a veth pair, as the program offers phones only
// such an address. The machine's network is never touched; everything goes with the process.
//
// Where no namespace can be made (no right to), the process stays on the machine's network and
// says so once on standard error; `privateNetwork().entered` tells a test which it got.
#pragma once

#include <string>

namespace duvela::testing {

struct PrivateNetwork {
    bool entered = false;
    // The private address other than loopback, on `interface`; empty when none could be made.
    std::string address;
    std::string interface;
    // The veth's other end, which carries no address: a test may move it into a network of its
    // own to send from the far side.
    std::string peer;
    // Why the namespace or its address is missing.
    std::string failure;
    // The network namespace the process started in (an open descriptor), for a test that shows
    // what the isolation keeps out; -1 when the process never left it.
    int machineNetwork = -1;
};

// What this process got at its start. Only in programs linked with `duvela_private_network`.
const PrivateNetwork& privateNetwork();

}  // namespace duvela::testing
