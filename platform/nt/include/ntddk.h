#pragma once
// Kernel services for drivers (ntddk level): everything is in wdm.h here.
#include <wdm.h>
