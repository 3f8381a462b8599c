#pragma once

#include <QString>

class QScriptEngine;
class QScriptValue;

// Writes script values the way a console shows them: {7: [0], 9: [1]} for a
// query result, [7, 0] for a pair, strings quoted inside containers. Containers
// are cut after a set number of entries, with the count of the rest; nesting
// is cut at a set depth, and a container inside itself is shown as [Circular].
// Time is linear in what is written, plus one pass over an object's property
// names to count them.
//
// Writing runs no script code: accessors show as [Getter], [Setter] or
// [Getter/Setter], and only the engine's own functions, and the toString of
// the prototypes that were there at install(), are called.
namespace KvValueFormat {

// Entries written of one container, and of one value in all.
constexpr int entryLimit = 100;
constexpr int totalLimit = 1000;
// Containers nested deeper than this are written as [...] or {...}.
constexpr int depthLimit = 4;

// Keeps the engine's built-in functions, and the toString of every global
// class's prototype, before scripts can replace them. format() installs on
// first use otherwise.
void install(QScriptEngine *engine);

// A string at the top is written as it is.
QString format(const QScriptValue &value);

// A thrown value as the prompt reports it: "TypeError: bad" for an error,
// Uncaught and the value for anything else.
QString thrown(const QScriptValue &value);

// 99412 as "99 412".
QString groupDigits(qint64 number);

} // namespace KvValueFormat
