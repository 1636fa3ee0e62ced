// The avahi-daemon of the service-advertising tests and the browser that checks what it
// publishes. scripts/test-net-avahi runs those test programs inside a network namespace of their
// own with a private system bus and passes the daemon's configuration in DUVELA_AVAHI_CONF; each
// test starts and stops the daemon itself, by its pid.
#pragma once

#include <sys/types.h>

#include <string>

namespace duvela::testing {

// Starts avahi-daemon with the configuration file at `configuration`; its pid, or -1.
pid_t startAvahiDaemon(const std::string& configuration);

// Ends a process the test started: SIGTERM, then SIGKILL when it has not exited within 5 s.
void stopProcess(pid_t pid);

// `avahi-browse -rpt <type>`: resolved entries, parsable, ending after the cache dump.
std::string browse(const std::string& type);

}  // namespace duvela::testing
