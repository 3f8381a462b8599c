#pragma once

#include <QString>
#include <QStringList>

class QScriptEngine;

// Completion of script names at the prompt: a global, or after a plain chain
// of names and dots (idx.que) a property of that object or of its prototypes.
// Only data properties are followed; no function or getter runs. Nothing
// completes inside a string or a comment.
namespace KvCompletion {

// What the editor splits words at: everything but the characters of names and
// the dots between them.
extern const char *const wordBreaks;

struct Result
{
    // Where the text that the candidates replace starts in the line.
    int start = 0;
    // Whole replacements (idx.queryContained), sorted, each once.
    QStringList candidates;
};

// The completions of the word that ends line.
Result complete(QScriptEngine *engine, const QString &line);

QString commonPrefix(const QStringList &words);

} // namespace KvCompletion
