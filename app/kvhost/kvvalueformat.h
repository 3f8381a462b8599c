#pragma once

#include <QString>

class QScriptValue;

// Writes script values the way a console shows them: {7: [0], 9: [1]} for a
// query result, [7, 0] for a pair, strings quoted inside containers. Containers
// are cut after a set number of entries, with the count of the rest; nesting
// is cut at a set depth, and a container inside itself is shown as [Circular].
// Time is linear in what is written, plus one pass over an object's property
// names to count them.
namespace KvValueFormat {

// Entries written of one container, and of one value in all.
constexpr int entryLimit = 100;
constexpr int totalLimit = 1000;
// Containers nested deeper than this are written as [...] or {...}.
constexpr int depthLimit = 4;

// A string at the top is written as it is. Formatting may run script code (a
// getter, a toString); when that raises, the result is incomplete and the
// engine holds the exception.
QString format(const QScriptValue &value);

// 99412 as "99 412".
QString groupDigits(qint64 number);

} // namespace KvValueFormat
