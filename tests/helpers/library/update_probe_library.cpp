// A shared library that only a newer test bootstrap loads: the self-update
// tests ship it under lib/ in the same update as the bootstrap that needs
// it, so that the new entry cannot start before the library is in place.
extern "C" int zarnu_update_probe_library() { return 0; }
