#pragma once
// Device control codes and volume requests.
#include "win32/types.h"
