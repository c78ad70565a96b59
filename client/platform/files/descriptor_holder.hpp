/*
 * Gives one POSIX descriptor a single owner: moving hands the number over and leaves the source at
 * -1, while the destructor and reset close whatever is still held, so two holders never close the
 * same descriptor.
 */
#pragma once

#include <unistd.h>

namespace zarnu::posix_files {

// Owns an open descriptor and closes it on every path.
class DescriptorHolder {
public:
    DescriptorHolder() = default;
    explicit DescriptorHolder(int descriptor) : descriptor_(descriptor) {}
    ~DescriptorHolder() { reset(); }
    DescriptorHolder(const DescriptorHolder&) = delete;
    DescriptorHolder& operator=(const DescriptorHolder&) = delete;
    DescriptorHolder(DescriptorHolder&& other) noexcept : descriptor_(other.release()) {}
    DescriptorHolder& operator=(DescriptorHolder&& other) noexcept {
        if (this != &other) {
            reset();
            descriptor_ = other.release();
        }
        return *this;
    }

    int get() const { return descriptor_; }
    bool valid() const { return descriptor_ >= 0; }
    // Passes the duty to close on to the caller; the holder is left at -1, so its destructor does
    // nothing.
    int release() {
        int descriptor = descriptor_;
        descriptor_ = -1;
        return descriptor;
    }
    void reset(int descriptor = -1) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = descriptor;
    }

private:
    int descriptor_ = -1;
};

}  // namespace zarnu::posix_files
