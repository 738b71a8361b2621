// Test support: waiting, always with a deadline, for something another
// process brings about.
#pragma once

#include <chrono>
#include <functional>

// Asks ready() every 10 ms until it holds or timeout has passed; whether it
// held. A caller that goes on either way finds the failure in what follows.
bool WaitUntil(const std::function<bool()> &ready, std::chrono::milliseconds timeout);
