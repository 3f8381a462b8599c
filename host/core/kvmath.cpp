/*
 * Leaves the test to std::isnan, which is false for infinities.
 */
#include "kvmath.h"

#include <cmath>

bool KvMath::isNaN(double value)
{
    return std::isnan(value);
}
