/*
 * Holds six coordinates as plain doubles, unchecked and unsorted, so code that needs the minimum
 * on an axis must compare both corners itself.
 */
#pragma once

#include "korvanecore_global.h"

class QDebug;

// An axis-aligned box given by two opposite corners, in either order.
class KORVANECORE_EXPORT KvBox
{
public:
    // A default box is the single point at the origin, not a null box: it equals one built from
    // six zeros.
    KvBox() = default;
    KvBox(double x1, double y1, double z1, double x2, double y2, double z2);

    double x1() const { return m_x1; }
    double y1() const { return m_y1; }
    double z1() const { return m_z1; }
    double x2() const { return m_x2; }
    double y2() const { return m_y2; }
    double z2() const { return m_z2; }

    bool operator==(const KvBox &other) const;
    bool operator!=(const KvBox &other) const { return !(*this == other); }

private:
    double m_x1 = 0.0;
    double m_y1 = 0.0;
    double m_z1 = 0.0;
    double m_x2 = 0.0;
    double m_y2 = 0.0;
    double m_z2 = 0.0;
};

KORVANECORE_EXPORT QDebug operator<<(QDebug debug, const KvBox &box);
