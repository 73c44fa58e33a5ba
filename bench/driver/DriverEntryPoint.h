#pragma once
// The driver's entry point in the form the host's LoadDriver takes.
#include "halvern/nt_host.h"

halvern::nt::Status BenchDriverEntry(void* driverObject, void* registryPath);
// Threads that take part in one transfer's cipher (valid once the driver is loaded).
unsigned BenchCipherPoolSize();
