/*
 * Forwards both flushes through the shared call table, leaving its result and errno untouched.
 */
#include "host/device_flush.hpp"

#include "host/file_calls.hpp"

namespace zarnu::host {

int flush_to_device(int descriptor) { return file_calls().flush(descriptor); }

int flush_volume_to_device(int descriptor) { return file_calls().flush_volume(descriptor); }

}  // namespace zarnu::host
