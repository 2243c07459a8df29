#pragma once
// Handing memory the program no longer uses back to the system.

namespace mavo_agent_lib {

// Has large blocks (a flood of terminal output, a command's captured output
// and its copies) come straight from the system and go straight back when
// freed. By default the C library raises that size after each large block
// it frees, up to 32 MB, and from then on keeps such blocks in its heaps;
// the top of a thread's heap then goes back only once 64 MB of it lie free,
// so the process stayed tens of megabytes above its size after every flood.
// Process-wide; the first call sets it, later calls do nothing.
void return_large_blocks_to_the_system();

// Keeps the C library to a few heaps however many threads allocate. By
// default a thread that finds the heaps busy gets a heap of its own, up to
// eight per processor: a burst of work on a pool of threads (the code
// analyzer's extraction) leaves what it keeps spread over as many heaps,
// each holding on to the pages around it, and the process stays a third
// above its size. An arena limit the user sets in the environment holds.
// Call at start-up, before the threads are made.
void limit_heaps();

// Returns the C heap's free pages to the system. The C library keeps freed
// memory for reuse and gives back only what lies at the top of a heap, so
// after a burst of strings the process would otherwise stay near its peak.
// Costs a walk over the heaps' free lists: call it after such a burst, not
// often.
void hand_back_free_memory();

}  // namespace mavo_agent_lib
