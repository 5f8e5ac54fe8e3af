#pragma once
// The process's reaper: a thread that joins threads their owners could not wait for, off the
// owner's thread. Apart from the owners (the serial queues and WorkerThreads), so that each of them
// can hand threads over without the other.

#include <cstddef>
#include <thread>

namespace tovrelin::detail {

// Joins `thread` on the reaper's thread (not the caller's). For owners in base that end on a thread
// they cannot wait for.
void handToReaper(std::thread thread);
// How many threads the reaper holds and has not joined yet.
std::size_t threadsWithReaper();

}  // namespace tovrelin::detail
