#pragma once

#include <QString>

#include <functional>

class QScriptEngine;
class QScriptValue;

// Writes script values the way a console shows them: {7: [0], 9: [1]} for a
// query result, [7, 0] for a pair, strings quoted ('text') inside containers.
// Containers are cut after a set number of entries, with the count of the rest,
// strings after a set number of characters; nesting is cut at a set depth, and
// a container inside itself is shown as [Circular]. Time is linear in what is
// written, plus one pass over an object's property names to count them, and
// over a sparse array's indexes to skip its holes.
//
// Writing runs no script code: accessors show as [Getter], [Setter] or
// [Getter/Setter], only own elements and properties are read, and only the
// engine's own functions, and the toString of the prototypes that were there
// at install(), are called.
namespace KvValueFormat {

// Entries written of one container, and of one value in all.
constexpr int entryLimit = 100;
constexpr int totalLimit = 1000;
// Containers nested deeper than this are written as [...] or {...}.
constexpr int depthLimit = 4;
// Characters written of one string.
constexpr int stringLimit = 10000;

// Whether writing is to stop (Ctrl-C); asked every so often.
using Interrupted = std::function<bool()>;

// Keeps the engine's built-in functions, and the toString of every global
// class's prototype, before scripts can replace them. format() installs on
// first use otherwise.
void install(QScriptEngine *engine);

// On one line; a string at the top is written as it is (print()). A null string
// when interrupted said to stop.
QString format(const QScriptValue &value, const Interrupted &interrupted = Interrupted());

// As the prompt shows a result: a string at the top quoted too, and a container
// wider than columns (0: no limit) with an entry a line, indented, each laid out
// the same way. False, and no text, when interrupted said to stop.
bool show(const QScriptValue &value, int columns, const Interrupted &interrupted, QString *text);

// A thrown value as the prompt reports it: "TypeError: bad" for an error,
// Uncaught and the value for anything else.
QString thrown(const QScriptValue &value);

// The data property name of object or of its prototypes, read without running
// script code; invalid when it is missing or an accessor.
QScriptValue dataProperty(const QScriptValue &object, const QString &name);

// 99412 as "99 412".
QString groupDigits(qint64 number);

} // namespace KvValueFormat
