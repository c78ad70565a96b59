/*
 * Gives tests temporary folders, whole-file text access and forked children whose outcome comes
 * back as a number. The child runners share `start_child`, which turns a normal return into 0 and
 * an exception into 1, and a death by signal is reported as 128 plus the signal. Dropping root
 * happens inside the child, before the body, so the test process keeps its own rights.
 */
#include "test_support.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zarnu::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    fs::path base = fs::temp_directory_path() / "zarnu-tests";
    fs::create_directories(base);
    // `mkdtemp` replaces the six X characters in place, so the buffer must be writable and
    // afterwards holds the real path. The new folder is open to its owner only.
    std::string pattern = (base / "t.XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Errors go into this code because a destructor must not throw, so cleanup is best effort.
    std::error_code ignored;
    // Tests may leave read-only folders behind; open them up so removal works.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // `permissions` follows links, so links are passed over; otherwise a folder outside the
        // tree could have its mode changed.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open leaves the stream in a failed state, so this check catches that as well. The
    // parent folder must already exist.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // Sized once from the file's length: a stream that grows by doubling
    // copies a program image many times over, in loops that read hundreds.
    std::string text;
    char buffer[1 << 16];
    in.seekg(0, std::ios::end);
    const std::streamoff length = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    // A file that cannot seek gives length -1 and a failed stream. Clearing the state lets the
    // reading go ahead, just without the reservation.
    in.clear();
    in.seekg(0, std::ios::beg);
    in.clear();
    // The last block usually comes up short, which fails the read but leaves a byte count. A file
    // of 100000 bytes is appended as 65536 and then 34464; an empty file gives an empty string.
    if (length > 0) text.reserve(static_cast<std::size_t>(length));
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    return text;
}

namespace {

pid_t start_child(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int status = 0;
        try {
            body();
        } catch (const std::exception& error) {
            // The parent's check sees only the status; this says why.
            std::fprintf(stderr, "child failed: %s\n", error.what());
            status = 1;
        } catch (...) {
            status = 1;
        }
        // `_exit` ends the child without unwinding into the test's code, so a copied `TempDir`
        // does not delete the parent's folder, and output buffered before the fork is not flushed
        // twice.
        _exit(status);
    }
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    // A signal can interrupt the wait, so it is tried again. A child ended by signal 9 is then
    // reported as 137.
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

void become_ordinary_user() {
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) _exit(90);
    // The user ID goes last, since changing groups needs the privilege that it gives up. Exit
    // statuses 90 and 91 tell a missing account from a refused change.
    if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(91);
}

}  // namespace

int run_in_child(const std::function<void()>& body) { return wait_child(start_child(body)); }

int run_as_ordinary_user(const std::function<void()>& body) {
    return run_in_child([&] {
        become_ordinary_user();
        body();
    });
}

std::vector<int> run_in_children(const std::vector<std::function<void()>>& bodies, std::size_t at_once,
                                 bool ordinary_user) {
    std::vector<int> statuses(bodies.size(), -1);
    std::vector<std::pair<pid_t, std::size_t>> running;
    const auto finish_one = [&] {
        int status = 0;
        pid_t ended;
        // Waits for whichever child ends first, so a slow one does not hold back the rest. It
        // would also collect a child started elsewhere in this process, so none should be running
        // meanwhile.
        while ((ended = waitpid(-1, &status, 0)) < 0) {
        }
        for (auto at = running.begin(); at != running.end(); ++at) {
            if (at->first != ended) continue;
            // The stored index puts the status in the slot of its body, whatever order the
            // children end in.
            statuses[at->second] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            running.erase(at);
            return;
        }
    };
    for (std::size_t index = 0; index < bodies.size(); ++index) {
        while (running.size() >= std::max<std::size_t>(at_once, 1)) finish_one();
        // A limit of 0 counts as 1 in the wait above; otherwise no child could ever start.
        const std::function<void()>& body = bodies[index];
        running.emplace_back(start_child([&] {
                                 if (ordinary_user) become_ordinary_user();
                                 body();
                             }),
                             index);
    }
    while (!running.empty()) finish_one();
    return statuses;
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string helper_program(const std::string& name) {
    return std::string(ZARNU_TEST_HELPERS_DIR) + "/" + name;
}

}  // namespace zarnu::testing
