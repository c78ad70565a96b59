/*
 * Serves the launch documents once: a scope guard owns the variable's removal while the value is
 * read within its bound and decoded.
 */
#include "platform/desktop/launch_document_intake.hpp"

#include <cstdlib>

#include "host/launch_document_requests.hpp"
#include "platform/processes/process_image.hpp"

namespace zarnu {

namespace {

class RemovedOnExit {
public:
    explicit RemovedOnExit(std::string name) : name_(std::move(name)) {}
    ~RemovedOnExit() { ::unsetenv(name_.c_str()); }
    RemovedOnExit(const RemovedOnExit&) = delete;
    RemovedOnExit& operator=(const RemovedOnExit&) = delete;

private:
    std::string name_;
};

}  // namespace

std::vector<std::string> take_launch_documents() {
    // Declared before the read, so its destructor runs after decoding and also when either step
    // throws.
    RemovedOnExit removed{std::string(host::launch_documents_variable)};
    return host::decode_launch_documents(
        process_environment(host::launch_documents_variable, host::launch_documents_bound));
}

}  // namespace zarnu
