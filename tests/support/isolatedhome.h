// Every test program runs in a home of its own: before anything resolves a default path, the
// process gets a fresh folder under the temporary folder as its home, data root, shares root,
// configuration, cache and runtime folder, and every process it starts inherits them. Two test
// programs running at once, or a console the user is running, never share a site lock or a
// settings file with a test; the folder is removed when the program ends. Plain POSIX, so the
// test programs without Qt use it too.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kes::test {

class IsolatedHome {
public:
    IsolatedHome() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrane-test-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::fprintf(stderr, "cannot make a home for the tests: %s\n", std::strerror(errno));
            std::exit(2);
        }
        root_ = pattern;
        owner_ = getpid();
        const std::string home = root_ + "/home";
        set("HOME", home);
        set("XDG_DATA_HOME", home + "/.local/share");
        set("XDG_CONFIG_HOME", home + "/.config");
        set("XDG_CACHE_HOME", home + "/.cache");
        set("XDG_STATE_HOME", home + "/.local/state");
        set("XDG_RUNTIME_DIR", root_ + "/run", 0700);
        set("KESTRANE_HOME", root_ + "/data");
        unsetenv("KESTRANE_SHARES");
        // Nothing of the session the tests were started from: no bus, no display settings.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ~IsolatedHome() {
        // A child that went on after a fork leaves the folder to the test program itself.
        if (getpid() != owner_) return;
        nftw(root_.c_str(), [](const char* path, const struct stat*, int, FTW*) {
            std::remove(path);
            return 0;
        }, 16, FTW_DEPTH | FTW_PHYS);
    }
    IsolatedHome(const IsolatedHome&) = delete;
    IsolatedHome& operator=(const IsolatedHome&) = delete;

    const std::string& root() const { return root_; }

private:
    static void set(const char* name, const std::string& folder, mode_t mode = 0700) {
        for (size_t at = folder.find('/', 1); at != std::string::npos;
             at = folder.find('/', at + 1))
            mkdir(folder.substr(0, at).c_str(), 0700);
        mkdir(folder.c_str(), 0700);
        chmod(folder.c_str(), mode);
        setenv(name, folder.c_str(), 1);
    }

    std::string root_;
    pid_t owner_ = 0;
};

} // namespace kes::test
