#pragma once

// What a host does for the moment memory runs out: a reserve taken at start, released by the
// allocation that first fails (through the C++ new-handler), so that the script's catch,
// its destroys and the user's save can still allocate, and a message that memory is low.
namespace KvMemoryReserve {

// Takes the reserve and installs the new-handler; once per process.
void install();

} // namespace KvMemoryReserve
