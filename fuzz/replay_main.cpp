// Runs a fuzz target's LLVMFuzzerTestOneInput over files and folders of inputs, without
// libFuzzer, so that a corpus can be replayed in any build as a plain test.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// On 32-bit targets readdir() without large-file support returns nothing where the file
// system gives 64-bit directory offsets: the build defines _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8, "build with -D_FILE_OFFSET_BITS=64");

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

// The input being run, kept in storage of its own for the signal handler.
char currentInput[4096];
std::size_t currentLength = 0;

// A failing input aborts inside the target: name it before the process goes. Only write()
// is called here, and nothing is read that the rest of the program frees.
void nameInput(int signal)
{
    if (currentLength > 0) {
        const char prefix[] = "failing input: ";
        ssize_t ignored = write(STDERR_FILENO, prefix, sizeof prefix - 1);
        ignored = write(STDERR_FILENO, currentInput, currentLength);
        ignored = write(STDERR_FILENO, "\n", 1);
        (void)ignored;
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

bool isDirectory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Files in name order, so that every run replays the same sequence.
void collect(const std::string &path, std::vector<std::string> &files)
{
    if (!isDirectory(path)) {
        files.push_back(path);
        return;
    }
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names)
        collect(path + "/" + name, files);
}

} // namespace

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
        collect(argv[i], files);
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s <input file or folder>...\n", argv[0]);
        return 2;
    }
    std::signal(SIGABRT, nameInput);
    std::signal(SIGSEGV, nameInput);
    for (const std::string &file : files) {
        std::ifstream stream(file, std::ios::binary);
        if (!stream) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 2;
        }
        const std::vector<char> bytes((std::istreambuf_iterator<char>(stream)),
                                      std::istreambuf_iterator<char>());
        currentLength = std::min(file.size(), sizeof currentInput);
        std::memcpy(currentInput, file.data(), currentLength);
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    }
    // What fails after this, such as a leak check at exit, belongs to no single input.
    currentLength = 0;
    std::printf("replayed %zu inputs\n", files.size());
    return 0;
}
