/*
 * Asks the condition before it looks at a steady-clock deadline, so even a zero timeout gives it
 * one try.
 */
#include "support/wait.h"

#include <thread>

bool WaitUntil(const std::function<bool()> &ready, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
