#pragma once
// The disk image driver loaded in the test process, for tests of the host's
// pieces over real devices without the host around them.
#include "halvern/nt_host.h"

// Sets the driver's parameters for one disk device and loads it; the status of
// the load (STATUS_UNSUCCESSFUL when its parameters cannot be written).
halvern::nt::Status LoadInProcessDriver(halvern::nt::Driver** driver);
