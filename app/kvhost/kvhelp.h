#pragma once

#include <QString>
#include <QStringList>

class KvPluginHost;
class QScriptEngine;

namespace KvHelp {

// The global names of an engine, to tell later which ones the plug-ins added.
QStringList globalNames(QScriptEngine *engine);

// Offers help() to scripts: the classes of the engine with their methods,
// argument lists and results, and the functions that the plug-ins added
// beyond those (the global names not in before); help(name) one entry.
void install(QScriptEngine *engine, const QStringList &before);

// The text help() writes, in lines of at most 80 columns.
QString text(QScriptEngine *engine);
// The text help(name) writes: the class name, the methods or functions name,
// or the method Class.name; empty when there is none.
QString entry(QScriptEngine *engine, const QString &name);

// The names help(name) takes, sorted, each once.
QStringList names(QScriptEngine *engine);

// The lines the prompt starts with: kvhost's version and the plug-ins loaded.
QString banner(const KvPluginHost &plugins, const QString &folder);

// kvhost's version and Qt's.
QString version();

} // namespace KvHelp
