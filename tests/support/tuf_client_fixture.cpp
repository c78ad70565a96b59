/*
 * Joins a signed repository, an in-memory transport over its folder and a client's trust folder;
 * start() signs the root, then the other roles, and seeds the trust folder with that root.
 */
#include "tuf_client_fixture.hpp"

namespace zarnu::testing {

TufClientFixture::TufClientFixture(bool consistent_snapshot)
    : repository(served, "fixture", consistent_snapshot), transport(served) {
    std::filesystem::create_directories(served);
}

void TufClientFixture::start() {
    const std::string root_text = repository.publish_root();
    repository.publish();
    TufClient::initialize(trust, root_text);
}

std::unique_ptr<TufClient> TufClientFixture::client() {
    // The clock reads `now` at each call, so a test can move time after making the client, and the
    // fixture must outlive it.
    return std::make_unique<TufClient>(trust, transport, transport, limits, [this] {
        return std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(now));
    });
}

std::map<std::string, std::string> TufClientFixture::trust_files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(trust)) {
        const std::string name = entry.path().filename().string();
        if (name != ".lock") files[name] = read_text(entry.path());
    }
    return files;
}

}  // namespace zarnu::testing
