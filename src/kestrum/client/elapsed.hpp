#pragma once
// How request log lines report time and speed: the helpers live in timing.hpp.

#include "kestrum/client/timing.hpp"
