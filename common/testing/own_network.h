// A network namespace of a test's own. Ports picked by binding port 0 and letting go (WebKitWebDriver picks the
// browser's automation port that way) and abstract socket names are then the test's alone: beside other tests
// running at once, another program can neither take such a port first nor be found on it.
#pragma once

#include <string>

namespace varnex::testing_support {

// Moves the calling thread into a new network namespace with its loopback up (and 10.254.0.1 on it, so that name
// lookups find this machine has an address); every process and thread it starts
// afterwards is there too (those started before stay where they were). Needs root. "" when done, else why not.
std::string enter_own_network();

}  // namespace varnex::testing_support
