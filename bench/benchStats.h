#pragma once

#include <functional>
#include <vector>

double median(std::vector<double> values);

// Runs both sides `rounds` times, the order swapped every round, so that the
// machine's noise falls on both alike.
void takeTurns(int rounds, const std::function<void()>& library, const std::function<void()>& bare);
