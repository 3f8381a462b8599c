/*
 * Holds six coordinates exactly as given, neither reordering nor checking them.
 */
#include "kvbox.h"

#include <QDebug>

KvBox::KvBox(double x1, double y1, double z1, double x2, double y2, double z2)
    : m_x1(x1)
    , m_y1(y1)
    , m_z1(z1)
    , m_x2(x2)
    , m_y2(y2)
    , m_z2(z2)
{ }

bool KvBox::operator==(const KvBox &other) const
{
    // Exact comparison without tolerance: a NaN coordinate makes a box unequal even to itself.
    return m_x1 == other.m_x1 && m_y1 == other.m_y1 && m_z1 == other.m_z1 && m_x2 == other.m_x2
            && m_y2 == other.m_y2 && m_z2 == other.m_z2;
}

QDebug operator<<(QDebug debug, const KvBox &box)
{
    // Restores the caller's stream settings on return, as nospace() changes them.
    QDebugStateSaver saver(debug);
    debug.nospace() << "KvBox((" << box.x1() << ", " << box.y1() << ", " << box.z1() << "), ("
                    << box.x2() << ", " << box.y2() << ", " << box.z2() << "))";
    return debug;
}
