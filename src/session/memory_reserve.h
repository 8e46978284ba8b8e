// Memory held back from the start of the process for the moments when the heap runs
// out. The C++ runtime needs a little memory to throw the std::bad_alloc that reports
// it, and the program needs a little more for the message and the exit report: without
// it, the runtime ends the process with SIGABRT instead of the run ending with 110.
// Each allocation that fails gives one block of the reserve back before its bad_alloc
// is thrown, so the reserve lasts for several failures (a scan goes on after some).
#pragma once

// Takes the reserve and puts the handler in place that gives it back; false when even
// that memory cannot be had, and the process cannot run safely at all.
[[nodiscard]] bool hold_memory_reserve();
