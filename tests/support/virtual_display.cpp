/*
 * Runs an Xvfb server for tests and puts a recording proxy between X clients and it. The recorder
 * listens as a display of its own, gives each client a connection to the real server and copies
 * bytes both ways, while parsing the client's requests for the first window's size, properties and
 * drawn text. Drawing the button's text completes a box: it is stored and, unless boxes are to
 * stay open, its window is asked to close over a separate connection. One worker thread does all
 * of this; the test's side reads the boxes, sets the flag and stops the worker through a pipe.
 */
#include "virtual_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <list>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zarnu::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* xvfb = "/usr/bin/Xvfb";

// Takes over the descriptor: it is closed even when the copy fails, so the caller owns only the
// result.
int high_descriptor(int descriptor) {
    // Above the three standard streams and the one the server is told about,
    // so that the spawn's dup2 always makes a fresh, inheritable copy.
    int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, 10);
    close(descriptor);
    if (moved < 0) throw std::runtime_error("cannot move a descriptor");
    return moved;
}

// Asks politely first, then checks every 10 ms for up to 5 seconds. waitpid gives 0 only while the
// process still runs, so its exit or an error ends the loop. After SIGKILL the blocking wait reaps
// the process, so no zombie stays.
void end_process(pid_t pid) {
    kill(pid, SIGTERM);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

sockaddr_un abstract_address(const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which on Linux marks an abstract name. Such a name
    // has no terminator, so the length must count exactly its bytes: "/tmp/.X11-unix/X99" has 18,
    // giving 2 + 1 + 18 = 21. Passing the full structure size would make the trailing zeros part
    // of the name.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

std::string socket_name(int display) { return "/tmp/.X11-unix/X" + std::to_string(display); }

// Tries the abstract name first and the socket file second. The caller owns the returned
// descriptor; -1 means neither could be reached.
int connect_to_display(int display) {
    int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return -1;
    socklen_t length = 0;
    sockaddr_un address = abstract_address(socket_name(display), length);
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), length) == 0) return descriptor;
    sockaddr_un path{};
    path.sun_family = AF_UNIX;
    std::strncpy(path.sun_path, socket_name(display).c_str(), sizeof path.sun_path - 1);
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&path), sizeof path) == 0) return descriptor;
    close(descriptor);
    return -1;
}

bool send_all(int descriptor, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE would end the
        // test process. A short send is continued from where it stopped.
        ssize_t sent = send(descriptor, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Codes come from one or two bytes, so they end at 0xFFFF and three output bytes suffice. 8-bit
// text is taken as Latin-1: 0xE9 becomes 0xC3 0xA9.
void append_utf8(std::string& text, std::uint32_t code) {
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | (code >> 6));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        text += static_cast<char>(0xE0 | (code >> 12));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Core protocol requests that matter here.
constexpr std::uint8_t create_window = 1;
constexpr std::uint8_t intern_atom = 16;
constexpr std::uint8_t change_property = 18;
constexpr std::uint8_t send_event = 25;
constexpr std::uint8_t get_input_focus = 43;
constexpr std::uint8_t poly_text8 = 74;
constexpr std::uint8_t poly_text16 = 75;
constexpr std::uint8_t image_text8 = 76;
constexpr std::uint8_t image_text16 = 77;
// Text equal to this marks the box as completely drawn, so the button has to be drawn after the
// message lines.
constexpr const char* box_button = "OK";
// An event code, not a request opcode: it is the first byte of the event that send_event carries.
constexpr std::uint8_t client_message = 33;

// One proxied client with its own connection to the real server. Both descriptors are open as long
// as the entry is in the worker's list.
struct Connection {
    int client = -1;
    int server = -1;
    bool set_up = false;
    bool little_endian = true;
    bool unreadable = false;   // a request the parser could not follow; only forwarded from then on
    bool done = false;         // its box was recorded; only forwarded from then on
    bool cut = false;          // to be disconnected
    std::uint32_t window = 0;  // the first window the client created: a box has one
    // Client bytes not yet parsed, at most the start of an unfinished request between reads while
    // parsing goes on.
    std::string pending;
    RecordedBox box;

    // Reads in the byte order the client announced: the bytes 05 01 give 261 for a little-endian
    // client and 1281 for a big-endian one. The caller must have checked that `width` bytes exist
    // at `at`, and a width above 4 would lose the high bytes.
    std::uint32_t number(std::string_view bytes, std::size_t at, std::size_t width) const {
        std::uint32_t value = 0;
        for (std::size_t index = 0; index < width; ++index) {
            const auto byte = static_cast<std::uint8_t>(bytes[at + (little_endian ? width - 1 - index : index)]);
            value = (value << 8) | byte;
        }
        return value;
    }
};

// Text of the items of a PolyText request after its 12 bytes of drawable, gc, x and y.
std::string poly_text(std::string_view body, bool wide) {
    std::string text;
    std::size_t at = 12;
    // Each item is a length byte, an offset byte and the characters. Two or three zero bytes of
    // padding at the end read as an empty item and add nothing.
    while (at + 2 <= body.size()) {
        const auto length = static_cast<std::uint8_t>(body[at]);
        if (length == 255) {  // a font change
            at += 5;
            continue;
        }
        const std::size_t bytes = wide ? 2u * length : length;
        // A truncated item ends the parse, and the text found before it is kept.
        if (at + 2 + bytes > body.size()) break;
        for (std::size_t index = 0; index < bytes; index += wide ? 2 : 1) {
            const auto high = static_cast<std::uint8_t>(body[at + 2 + index]);
            // 16-bit characters are sent high byte first whatever the client's byte order, so
            // Connection::number is not used here.
            append_utf8(text, wide ? (std::uint32_t(high) << 8) | static_cast<std::uint8_t>(body[at + 3 + index]) : high);
        }
        at += 2 + bytes;
    }
    return text;
}

std::string image_text(std::string_view body, std::uint8_t count, bool wide) {
    std::string text;
    // The count comes from the request's second header byte and is in characters: 5 wide ones take
    // 10 bytes. It also keeps the padding out of the text. A body too short for the count gives an
    // empty text.
    const std::size_t bytes = wide ? 2u * count : count;
    if (12 + bytes > body.size()) return text;
    for (std::size_t index = 0; index < bytes; index += wide ? 2 : 1) {
        const auto high = static_cast<std::uint8_t>(body[12 + index]);
        append_utf8(text, wide ? (std::uint32_t(high) << 8) | static_cast<std::uint8_t>(body[13 + index]) : high);
    }
    return text;
}


// Low byte first, matching the 'l' that ask_to_close announces; put32 and get32 keep to the same
// order.
void put16(std::string& bytes, std::uint16_t value) {
    bytes += static_cast<char>(value & 0xFF);
    bytes += static_cast<char>(value >> 8);
}

void put32(std::string& bytes, std::uint32_t value) {
    put16(bytes, static_cast<std::uint16_t>(value & 0xFFFF));
    put16(bytes, static_cast<std::uint16_t>(value >> 16));
}

std::uint32_t get32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t index = 4; index-- > 0;) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + index]);
    return value;
}

// Reads exactly `size` bytes, giving up after a few seconds of silence.
bool receive(int descriptor, std::string& bytes, std::size_t size) {
    bytes.clear();
    while (bytes.size() < size) {
        pollfd ready{descriptor, POLLIN, 0};
        // The 5 seconds start anew for every piece that arrives, so they bound a silence and not
        // the whole read.
        if (poll(&ready, 1, 5000) <= 0) return false;
        char buffer[4096];
        // Never asks for more than is still missing, so the bytes of a following packet stay in
        // the socket for the next call.
        ssize_t got = recv(descriptor, buffer, std::min(sizeof buffer, size - bytes.size()), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

// The next reply on a connection of our own, skipping events; empty on an error.
std::string next_reply(int descriptor) {
    std::string packet;
    while (receive(descriptor, packet, 32)) {
        // Errors, events and the fixed part of a reply are 32 bytes each, and the first byte tells
        // them apart: 0 is an error, 1 a reply. A reply's further length is in units of 4 bytes,
        // so a 2 at offset 4 means 8 more.
        if (packet[0] == 0) return {};
        if (packet[0] != 1) continue;
        std::string extra;
        if (!receive(descriptor, extra, std::size_t(get32(packet, 4)) * 4)) return {};
        return packet + extra;
    }
    return {};
}

// Asks a window to close as a window manager would (WM_DELETE_WINDOW), over a
// connection of our own, so that the box ends as if the user had closed it.
bool ask_to_close(int display, std::uint32_t window) {
    // Connects straight to the real display. Going through the recorder would hang, because this
    // runs on the very worker thread that would have to forward the bytes.
    const int descriptor = connect_to_display(display);
    if (descriptor < 0) return false;
    std::string request{'l', 0};
    put16(request, 11);  // protocol 11.0, no authorisation
    put16(request, 0);
    put16(request, 0);
    put16(request, 0);
    put16(request, 0);
    std::string reply;
    bool asked = send_all(descriptor, request.data(), request.size()) && receive(descriptor, reply, 8) &&
                 reply[0] == 1;
    std::string setup;
    // Bytes 6 and 7 of the reply hold the setup data's length in units of 4 bytes. The data is not
    // used but must be read, or next_reply would start in the middle of it.
    asked = asked && receive(descriptor, setup, std::size_t(static_cast<std::uint8_t>(reply[6]) |
                                                            static_cast<std::uint8_t>(reply[7]) << 8) * 4);
    std::uint32_t atoms[2] = {0, 0};
    const char* names[2] = {"WM_PROTOCOLS", "WM_DELETE_WINDOW"};
    for (int index = 0; asked && index < 2; ++index) {
        const std::string name = names[index];
        request.assign({static_cast<char>(intern_atom), 0});
        // The length counts 4-byte units including the header and the padded name: WM_PROTOCOLS
        // has 12 bytes, so 2 + 3 = 5 units, or 20 bytes.
        put16(request, static_cast<std::uint16_t>(2 + (name.size() + 3) / 4));
        put16(request, static_cast<std::uint16_t>(name.size()));
        put16(request, 0);
        request += name;
        request.resize((request.size() + 3) / 4 * 4, '\0');
        asked = send_all(descriptor, request.data(), request.size());
        const std::string answer = asked ? next_reply(descriptor) : std::string();
        // The atom is at bytes 8 to 11 of the reply. An error comes back as an empty answer and
        // fails this check.
        asked = answer.size() >= 12;
        if (asked) atoms[index] = get32(answer, 8);
    }
    if (asked) {
        request.assign({static_cast<char>(send_event), 0});
        // 11 units are 44 bytes: 12 for the header, window and mask, then an event of exactly 32.
        put16(request, 11);
        put32(request, window);
        put32(request, 0);  // no mask: to the client that created the window
        request += static_cast<char>(client_message);
        request += static_cast<char>(32);
        put16(request, 0);
        put32(request, window);
        put32(request, atoms[0]);
        put32(request, atoms[1]);
        // Fills the event's 20 data bytes, of which the WM_DELETE_WINDOW atom took the first 4.
        request.resize(request.size() + 16, '\0');
        // A round trip afterwards proves the server has taken the event.
        request += static_cast<char>(get_input_focus);
        request += '\0';
        put16(request, 1);
        // If the window is already gone, the server's error for the event arrives before the focus
        // reply, so next_reply returns empty and the caller learns that the request failed.
        asked = send_all(descriptor, request.data(), request.size()) && !next_reply(descriptor).empty();
    }
    close(descriptor);
    return asked;
}
}  // namespace

VirtualDisplay::VirtualDisplay(const fs::path& log) {
    if (access(xvfb, X_OK) != 0) throw std::runtime_error("Xvfb is not installed; run scripts/install-deps.sh");
    int ends[2];
    // Close-on-exec on both ends keeps the server from inheriting anything but the copy made at
    // descriptor 3.
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
    const int reader = high_descriptor(ends[0]);
    const int writer = high_descriptor(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open of descriptor 1, so that errors land in the same log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, writer, 3);
    const char* arguments[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr};
    const int started =
        posix_spawn(&pid_, xvfb, &actions, nullptr, const_cast<char* const*>(arguments), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy closed, a server that dies early shows up as end of file below
    // instead of using up the whole 30 seconds.
    close(writer);
    if (started != 0) {
        close(reader);
        throw std::runtime_error("cannot start Xvfb");
    }
    // The server writes its display number once it accepts connections.
    std::string answer;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The number may arrive in pieces, such as "9" and then "9\n", so only the newline ends it.
    // The short poll lets the time limit be checked about every 100 ms.
    while (answer.find('\n') == std::string::npos && std::chrono::steady_clock::now() < limit) {
        pollfd ready{reader, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        char buffer[32];
        ssize_t got = read(reader, buffer, sizeof buffer);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    close(reader);
    if (answer.find('\n') == std::string::npos) {
        // A constructor that throws gets no destructor call, so the server has to be ended here.
        end_process(pid_);
        throw std::runtime_error("Xvfb did not report a display; see " + log.string());
    }
    number_ = std::stoi(answer);
}

VirtualDisplay::~VirtualDisplay() { end_process(pid_); }

// State shared with the worker thread. `boxes` is touched only under the mutex and `leave_open` is
// atomic; the descriptors and numbers are set before the thread starts and do not change while it
// runs.
struct MessageBoxRecorder::Impl {
    // The real server's display; `number` is the one the recorder itself listens as.
    int display = -1;
    int number = -1;
    int listener = -1;
    int stop[2] = {-1, -1};
    mutable std::mutex mutex;
    std::vector<RecordedBox> boxes;
    std::atomic<bool> leave_open{false};
    std::list<Connection> connections;  // the worker's alone
    std::thread worker;

    void request(Connection& connection, std::uint8_t opcode, std::uint8_t data, std::string_view body) {
        if (opcode == create_window && connection.window == 0 && body.size() >= 16) {
            connection.window = connection.number(body, 0, 4);
            // Without a window manager the box keeps the size it asked for.
            connection.box.width = connection.number(body, 12, 2);
            connection.box.height = connection.number(body, 14, 2);
            return;
        }
        // Only format 8 is taken, where the length counts bytes; for wider formats it would count
        // 2- or 4-byte items.
        if (opcode == change_property && body.size() >= 20 && static_cast<std::uint8_t>(body[12]) == 8) {
            const std::size_t length = connection.number(body, 16, 4);
            if (20 + length <= body.size()) connection.box.properties.emplace_back(body.substr(20, length));
            return;
        }
        std::string text;
        if (opcode == poly_text8 || opcode == poly_text16)
            text = poly_text(body, opcode == poly_text16);
        else if (opcode == image_text8 || opcode == image_text16)
            text = image_text(body, data, opcode == image_text16);
        else
            return;
        if (text != box_button) {
            connection.box.lines.push_back(text);
            return;
        }
        {
            // The lock is confined to this block, because asking the window to close can wait for
            // seconds and boxes() must not be held up by it.
            std::lock_guard<std::mutex> hold(mutex);
            boxes.push_back(connection.box);
        }
        // Stops the parsing, so a redraw of the same box is not recorded a second time.
        connection.done = true;
        if (leave_open.load()) return;
        // Closing the box as a user would lets its process end the way SDL
        // ends it; only when that fails is its connection cut.
        connection.cut = connection.window == 0 || !ask_to_close(display, connection.window);
    }

    void consume(Connection& connection, const char* data, std::size_t size) {
        // Returns before anything is appended, so a connection that is only forwarded does not
        // gather bytes.
        if (connection.unreadable || connection.done) return;
        std::string& pending = connection.pending;
        pending.append(data, size);
        std::size_t at = 0;
        if (!connection.set_up) {
            if (pending.size() < 12) return;
            connection.little_endian = pending[0] == 'l';
            const std::size_t name = connection.number(pending, 6, 2);
            const std::size_t key = connection.number(pending, 8, 2);
            // The authorisation name and data are each padded to 4 bytes: lengths 18 and 16 give
            // 12 + 20 + 16 = 48. Requests start right after, so a wrong total would misread all
            // that follow.
            const std::size_t total = 12 + (name + 3) / 4 * 4 + (key + 3) / 4 * 4;
            if (pending.size() < total) return;
            at = total;
            connection.set_up = true;
        }
        while (!connection.done && pending.size() - at >= 4) {
            std::size_t header = 4;
            std::size_t length = connection.number(pending, at + 2, 2);
            if (length == 0) {  // a big request: the length follows the header
                if (pending.size() - at < 8) break;
                length = connection.number(pending, at + 4, 4);
                header = 8;
            }
            // The length includes the header: 5 units are 20 bytes, of which 16 are body after a
            // plain header.
            const std::size_t bytes = length * 4;
            // Possible only for a big request with a length of 0 or 1. Going on would underflow
            // the body's size, and a length of 0 would never move forward.
            if (bytes < header) {
                connection.unreadable = true;
                pending.clear();
                return;
            }
            if (pending.size() - at < bytes) break;
            request(connection, static_cast<std::uint8_t>(pending[at]), static_cast<std::uint8_t>(pending[at + 1]),
                    std::string_view(pending).substr(at + header, bytes - header));
            at += bytes;
        }
        // Done once after the loop, since the body passed to request() is a view into `pending`.
        // The start of an unfinished request remains for the next read.
        pending.erase(0, at);
    }

    void accept_client() {
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        int server = connect_to_display(display);
        // A client that cannot be paired with the server is dropped at once, so it sees a closed
        // connection rather than silence.
        if (server < 0) {
            close(client);
            return;
        }
        Connection& connection = connections.emplace_back();
        connection.client = client;
        connection.server = server;
    }

    // Forwards what one side sent; false when that side is gone.
    bool forward(Connection& connection, bool from_client) {
        char buffer[65536];
        ssize_t got = recv(from_client ? connection.client : connection.server, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) return true;
        if (got <= 0) return false;
        const auto size = static_cast<std::size_t>(got);
        // Passed on before it is parsed, so the server has been sent the drawing requests by the
        // time consume() may ask the window to close.
        if (!send_all(from_client ? connection.server : connection.client, buffer, size)) return false;
        if (from_client) consume(connection, buffer, size);
        return true;
    }

    void run() {
        for (;;) {
            std::vector<pollfd> watched{{stop[0], POLLIN, 0}, {listener, POLLIN, 0}};
            for (const Connection& connection : connections) {
                watched.push_back({connection.client, POLLIN, 0});
                watched.push_back({connection.server, POLLIN, 0});
            }
            if (poll(watched.data(), watched.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (watched[0].revents) return;
            if (watched[1].revents & POLLIN) accept_client();
            std::size_t index = 2;
            // Each connection owns two slots, the first 2 and 3, the second 4 and 5. The index
            // advances even when a connection is erased, because `watched` keeps the layout it had
            // at the poll.
            for (auto it = connections.begin(); it != connections.end(); index += 2) {
                if (index >= watched.size()) break;  // accepted during this turn
                bool open = true;
                // A hang-up or error also sets revents; recv then reports it and forward() returns
                // false.
                if (watched[index].revents) open = forward(*it, true);
                if (open && !it->cut && watched[index + 1].revents) open = forward(*it, false);
                // Losing either side ends both, so neither peer is left talking to a dead
                // connection.
                if (!open || it->cut) {
                    close(it->client);
                    close(it->server);
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
};

MessageBoxRecorder::MessageBoxRecorder(const VirtualDisplay& display) : impl_(std::make_unique<Impl>()) {
    impl_->display = display.number();
    if (pipe2(impl_->stop, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
    impl_->listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // An abstract socket under a display's usual name is where X clients look
    // first; it leaves no file behind.
    for (int candidate = 3000 + getpid() % 3000; impl_->number < 0 && candidate < 9000; ++candidate) {
        // The search starts at a number derived from the process id, so that parallel test
        // processes seldom collide: 12345 starts at 3345. A taken name makes bind fail and the
        // next one is tried.
        socklen_t length = 0;
        sockaddr_un address = abstract_address(socket_name(candidate), length);
        if (bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), length) == 0) impl_->number = candidate;
    }
    if (impl_->number < 0 || listen(impl_->listener, 16) != 0)
        throw std::runtime_error("cannot listen for X clients");
    // Started last, once the socket listens, so clients may connect as soon as the constructor
    // returns. The raw pointer stays valid because the destructor joins the thread before impl_ is
    // destroyed.
    impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

MessageBoxRecorder::~MessageBoxRecorder() {
    char stop = 0;
    (void)!write(impl_->stop[1], &stop, 1);
    // The byte written to the pipe wakes the worker's endless poll. Only after the join may the
    // connections be touched here, as they have no lock.
    impl_->worker.join();
    for (Connection& connection : impl_->connections) {
        close(connection.client);
        close(connection.server);
    }
    close(impl_->listener);
    close(impl_->stop[0]);
    close(impl_->stop[1]);
}

std::string MessageBoxRecorder::display_name() const { return ":" + std::to_string(impl_->number); }

// Read at the moment a box is recorded, so it must be set before the box is drawn; boxes already
// asked to close are unaffected.
void MessageBoxRecorder::leave_boxes_open(bool open) { impl_->leave_open.store(open); }

// Returns a copy made under the lock, so the caller can go through it while the worker records
// more.
std::vector<RecordedBox> MessageBoxRecorder::boxes() const {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    return impl_->boxes;
}

}  // namespace zarnu::testing
