#pragma once
// Threads that outlive the object that started them: the reaper of a program
// started without waiting (the reboot after a long loss of the control link).
// The keeper owns them, joins each one once it has finished, and at process
// exit asks the rest to stop and joins them. No thread is ever detached.

#include <atomic>
#include <memory>
#include <thread>

namespace trundled {

// Takes over `thread`. `finished` must be set by the thread as the very last
// thing it does; the keeper joins finished threads the next time a thread is
// handed over, and every remaining one at exit (after requesting its stop).
// Safe to call from any thread, including the one being handed over.
void keep_thread(std::jthread thread, std::shared_ptr<const std::atomic<bool>> finished);

}  // namespace trundled
