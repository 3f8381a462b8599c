/*
 * Offers a NaN test as a static call, so no object is needed.
 */
#pragma once

#include "korvanecore_global.h"

class KORVANECORE_EXPORT KvMath
{
public:
    static bool isNaN(double value);
};
