#pragma once

// What the tests and fuzz targets that load the plug-in module share: finding and loading
// the module, and (kv_use_test_helpers(<target> REPORTS)) seeing every report it makes.

#include <QPluginLoader>
#include <QScopeGuard>
#include <QString>
#include <QStringList>

#include <functional>

class KvPluginInterface;

namespace KvTest {

// The module's file in the build's plug-in folder, or an empty string; its base name is
// fixed, the prefix and suffix are the platform's.
QString modulePath();

// Loads the module with loader (from modulePath() unless it has a file name already); its
// plug-in interface, or null with the reason in loader.errorString().
KvPluginInterface *loadPlugin(QPluginLoader &loader);

// Qt's plug-in loader keeps a library mapped for good by default (PreventUnloadHint).
// Without the hint unloading closes the library; once a library is opened with the hint,
// it stays for the life of the process.
void allowUnload(QPluginLoader &loader);

// Unloads at the end of the scope, after a failed check too, so that the next test starts
// from an unloaded library. Declared before the engines it must outlive.
inline auto unloadGuard(QPluginLoader &loader)
{
    return qScopeGuard([&loader] {
        if (loader.isLoaded())
            loader.unload();
    });
}

// The module in a scope of its own, with unloading allowed, and unloaded at the end of the
// scope after a failed check too, so that the next test starts from an unloaded library.
// Declared before the engines it must outlive.
class LoadedModule
{
public:
    explicit LoadedModule(const QString &path)
        : m_loader(path)
    {
        allowUnload(m_loader);
    }
    ~LoadedModule()
    {
        if (m_loader.isLoaded())
            m_loader.unload();
    }
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;

    QPluginLoader &loader() { return m_loader; }
    QObject *instance() { return m_loader.instance(); }
    // The plug-in interface, or null with the reason in loader().errorString().
    KvPluginInterface *plugin();
    bool unload() { return m_loader.unload(); }

private:
    QPluginLoader m_loader;
};

// Every message that Qt's log receives while work runs, in order, and no further: a
// message here is one the host's user would see.
QStringList loggedDuring(const std::function<void()> &work);

// Every message reported through KvEcmaHelper::throwError, in order, since a caller last
// cleared it. A failed receiver check reports twice and only the second report reaches the
// script, so the first can be seen only where it is made: the module calls throwError
// through the dynamic linker, and the executable exports its own definition, which records
// the message and hands it on to the host library's.
extern QStringList reports;

// Empty when the reports of plugin's script class pass through the recording, else what is
// wrong; without it every test of reports would prove nothing.
QString reportRecordingFault(KvPluginInterface *plugin);

// The module of a whole suite that sees the module's reports: a base of the test class,
// whose initTestCase verifies that loadModule() gives an empty string.
class ModuleFixture
{
protected:
    // Loads the module into m_plugin; empty, or why the suite cannot use it.
    QString loadModule()
    {
        m_plugin = loadPlugin(m_loader);
        if (!m_plugin)
            return m_loader.errorString();
        // The recording of reports must be in effect, or the report tests would prove nothing.
        return reportRecordingFault(m_plugin);
    }

    QPluginLoader m_loader;
    KvPluginInterface *m_plugin = nullptr;
};

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose shadow memory
// takes more address space than a test's limit on it leaves.
inline bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// How long a test waits for a process it started before it calls it hung, in milliseconds:
// a sanitizer build on a loaded machine is many times slower, and the waits end as soon as
// the process is done.
inline int childTimeout()
{
    return sanitized() ? 900000 : 300000;
}

} // namespace KvTest
